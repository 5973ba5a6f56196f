// The contact rows as the contact writer reads and writes them, always inside the open write
// transaction of one request and never trusted before they are read back: the 25-column row
// image, the field patch of an upsert, the single-row update and its confirmation, the other
// owners of an address, and the rewrite of the contact groups kept in `settings` when one
// guardian is merged into another.
//
// Database failures answer "contact_write_sql: {}" with the database's own description.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "register/student_entry/catalogue.hpp"
#include "util/result.hpp"

namespace vantrel::contact_write {

using Json = nlohmann::json;
using student_entry::SqlValue;

// The columns of `contacts`, in the order they are always read: the members of a row image.
inline constexpr std::array<std::string_view, 25> kContactColumns = {
    "id",         "email",      "full_name", "phone",       "role",       "structure", "notes",
    "category",   "kind",       "status",    "civilite",    "usage_name", "last_name", "first_name",
    "address",    "postal_code", "commune",  "country",     "phone_home", "phone_work", "phone_mobile",
    "pcs",        "address_authorization", "created_at", "updated_at"};

// "contact_write_sql: {}".
std::string sql_error(std::string_view description);
Error sql_failure(std::string_view description);
// The writer's codes as errors.
Error code(std::string_view text);
inline constexpr std::string_view kInvalidPayload = "contact_write_invalid_payload";
inline constexpr std::string_view kEffectUnconfirmed = "contact_write_effect_unconfirmed";

// Runs a statement with its parameters; the rows it changed itself (not its triggers').
Result<int64_t> run(db::Connection& conn, std::string_view sql, const std::vector<SqlValue>& params);

// The row image of contact `id`, absent when there is none. A BLOB in any column is an error.
Result<std::optional<Json>> row_image(db::Connection& conn, int64_t id);

// (column, string or null), in the order of the SQL that writes them.
using FieldPatch = std::vector<std::pair<std::string, Json>>;

// "insert" (a new contact), "enrich" (the contact found by its address), "id" (the contact named).
enum class PatchMode { Insert, Enrich, Id };
std::string_view mode_name(PatchMode mode);

// The fields an upsert writes from its checked `values`.
FieldPatch patch(PatchMode mode, const Json& values);

// One row updated with the patch and `updated_at`; any other count is unconfirmed.
Result<Unit> update(db::Connection& conn, int64_t id, const FieldPatch& fields);

// The row read back showing every written field: {"id", "mode", "row"}.
Result<Json> written(db::Connection& conn, int64_t id, PatchMode mode, const FieldPatch& fields);

// {"reason": reason}: an expected conflict, stored as a rejected receipt.
Json rejected(std::string_view reason);

// The other contacts holding `email` without regard to case, ascending id, with their status.
struct Owner {
    int64_t id = 0;
    std::optional<std::string> status;
};
Result<std::vector<Owner>> email_owners(db::Connection& conn, std::string_view email, int64_t id);

// The condition that selects the contact groups naming the contact bound to ?1.
extern const std::string_view kContactGroupCondition;

// Every group naming `dropped` rewritten to name `kept` once; the keys rewritten, ascending.
Result<std::vector<std::string>> transfer_contact_groups(db::Connection& conn, int64_t kept, int64_t dropped);

// A group's `members` with `dropped` replaced by `kept` and repeated ids removed (the first
// stays); elements that are not 64-bit integers are kept as they are.
Json rewritten_members(const Json& members, int64_t kept, int64_t dropped);

}  // namespace vantrel::contact_write
