// The student-register writer: one pupil line, one edit draft or one class and roster change
// per request, each in one immediate transaction of the receipted-write frame, answered by a
// nine-member receipt stored in `student_entry_receipts` (a request sent again replays it).
//
// A stale request (an old lookup revision, a closed or renewed year, a changed row, a roster
// scope that no longer holds, a changed draft) gets a receipt with outcome "rejected" and
// changes nothing; every other failure is an error that leaves the database as it was.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operation_contract/context.hpp"
#include "operation_contract/write_request.hpp"
#include "register/student_entry/catalogue.hpp"

namespace vantrel::student_entry {

// The kinds of each command, in the order they are compared.
inline constexpr std::array<std::string_view, 3> kEntryKinds = {"row_apply", "draft_preserve", "draft_retire"};
inline constexpr std::array<std::string_view, 6> kRosterKinds = {
    "class_create", "students_move", "student_delete", "class_rename", "class_levels_set", "class_delete"};

// Put before every refusal found before the database is opened.
inline constexpr std::string_view kRefusedBeforeEffect = "student_entry_refused_before_effect:";

// The receipt, members in this order; read back with all nine required and no other.
struct StudentEntryReceipt {
    std::string operation_id;
    std::string request_hash;
    std::string kind;
    operation_contract::OperationContext operation_context;
    std::string outcome;   // "accepted" or "rejected"
    std::string revision;  // 32 random lower-case hexadecimal digits, new for every receipt
    int64_t student_id = 0;
    IdsMap ids;
    std::vector<Json> baselines;

    nlohmann::ordered_json to_ordered_json() const;
    static Result<StudentEntryReceipt> from_json_text(std::string_view text);
};

// The request checked without the database: bounds, hash, context, payload (any of the nine
// kinds). Result: the parsed payload, or the code (without the refusal prefix).
Result<Json> validate(const operation_contract::WriteRequest& request);

// One request of a command admitting `kinds`, on the registered database that
// `expected_db_path` names for the context's school. Result: the receipt as stored.
Result<nlohmann::ordered_json> execute_in(const std::filesystem::path& app_data, const std::filesystem::path& config_dir,
                                          std::string_view expected_db_path,
                                          const operation_contract::WriteRequest& request,
                                          std::span<const std::string_view> kinds);

}  // namespace vantrel::student_entry
