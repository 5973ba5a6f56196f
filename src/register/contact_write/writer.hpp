// The contact writer: one change of the contact book or of the guardians per request (a contact
// upserted or deleted, two guardians merged or reconciled, the contact form's edit draft set or
// retired), each in one immediate transaction of the receipted-write frame and answered by the
// frame's seven-member receipt, stored in `contact_write_receipts` (created here when missing)
// so that a request sent again replays it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "operation_contract/write_request.hpp"
#include "register/contact_write/validation.hpp"

namespace vantrel::contact_write {

// The receipts table, exactly as the writer creates it.
inline constexpr std::string_view kReceiptsTable =
    "CREATE TABLE IF NOT EXISTS contact_write_receipts (\n"
    "    operation_id TEXT PRIMARY KEY, request_hash TEXT NOT NULL, kind TEXT NOT NULL,\n"
    "    context_json TEXT NOT NULL, result_json TEXT NOT NULL\n"
    "  )";

// Everything judged before the database is opened: the plan, or one of the codes
// "contact_write_invalid_operation", "contact_write_hash_mismatch",
// "contact_write_invalid_payload", "contact_write_context_invalid".
Result<Plan> validate(std::string_view expected_db_path, const operation_contract::WriteRequest& request);

// One request on the registered database that `expected_db_path` names for the context's
// school. Result: the receipt as stored.
Result<nlohmann::ordered_json> execute_in(const std::filesystem::path& app_data, const std::filesystem::path& config_dir,
                                          std::string_view expected_db_path,
                                          const operation_contract::WriteRequest& request);

// `contact_write_atomic`.
std::vector<commands::Command> commands();

}  // namespace vantrel::contact_write
