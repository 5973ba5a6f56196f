// The student register as the writers see it: seven entities, each a table and the columns a
// request may write; a row named by an entity and a key, never by a table and a row id; its
// row image (a JSON object of its columns, members in ascending byte order) and its baseline
// object {entity, key, revision, row}. Also the readers of the revision stamps that the
// schema's triggers keep, the replacement of a request's provisional (negative) ids, and the
// two member readers every part of the writer shares.
//
// Table and column names only ever come from the catalogue below; every value is bound.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "operation_contract/warm_connections.hpp"
#include "util/result.hpp"

namespace vantrel::student_entry {

using Json = nlohmann::json;

// Decimal text of a provisional id → the id of the row created for it.
using IdsMap = std::map<std::string, int64_t>;
// "{entity}:{key}" → baseline object, in byte order of the map key.
using BaselineMap = std::map<std::string, Json>;

struct EntitySpec {
    std::string_view table;
    std::string_view columns;  // column names separated by single spaces
};

// The entity's table and writable columns. Error: "student_entry_entity_invalid".
Result<EntitySpec> spec(std::string_view entity);

// The columns of the entity's row image: `id` first, except for "year".
std::vector<std::string_view> image_columns(std::string_view entity);
// The words of a catalogue column list.
std::vector<std::string_view> column_words(std::string_view columns);

// A statement of the writer, prepared once for each kept connection.
inline Result<operation_contract::warm_connections::Prepared> statement(db::Connection& conn, std::string_view sql) {
    return operation_contract::warm_connections::prepare(conn, sql);
}

// An SQL parameter of the writers: NULL, INTEGER or TEXT.
using SqlValue = std::variant<std::monostate, int64_t, std::string>;
Result<Unit> bind_value(db::Statement& statement, int index, const SqlValue& value);

struct Selector {
    std::string condition;        // "id=?1", "year=?1" or "student_id=?1 AND contact_id=?2"
    std::vector<SqlValue> params;
};

// The row condition of a key. Error: "student_entry_key_invalid".
Result<Selector> selector(std::string_view entity, std::string_view key);

// A signed 64-bit decimal: an optional "+" or "-", then ASCII digits only, within range.
std::optional<int64_t> parse_i64(std::string_view text);

// The value of a JSON integer (never 5.0 or 1e3) within the signed 64-bit range.
std::optional<int64_t> json_i64(const Json& value);
// The largest identifier exchanged with the interface (2^53 - 1).
inline constexpr int64_t kLargestId = 9007199254740991;

// The row image, nothing when there is no such row. A REAL or BLOB column fails with
// "Query is not read-only"; database failures answer the database's text.
Result<std::optional<Json>> image(db::Connection& conn, std::string_view entity, std::string_view key);
// The baseline object: {entity, key, revision (or null), row (or null)}.
Result<Json> preimage(db::Connection& conn, std::string_view entity, std::string_view key);
// The same with the row image already read in this transaction.
Result<Json> preimage_of(db::Connection& conn, std::string_view entity, std::string_view key, std::optional<Json> row);

// The member as a non-empty string (borrowed). Error: "student_entry_invalid_{member}".
Result<std::string_view> text(const Json& value, std::string_view member);
// The member as an array of at most 256 elements (borrowed). Same error.
Result<const Json::array_t*> array(const Json& value, std::string_view member);
inline constexpr size_t kLongestArray = 256;
std::string invalid_member(std::string_view member);

// The register-wide lookup revision (the single row of `student_entry_lookup`).
Result<std::string> lookup(db::Connection& conn);
// A row's revision, absent when the triggers never saw the row.
Result<std::optional<std::string>> revision(db::Connection& conn, std::string_view entity, std::string_view key);

// A provisional id replaced by the id created for it; ids of 0 or more unchanged.
// Error: "student_entry_reference_invalid".
Result<int64_t> resolved(int64_t id, const IdsMap& ids);
// The key with its ids read, resolved and written back in decimal ("+5" → "5", "-1" → the
// created id). Errors: "student_entry_key_invalid", "student_entry_reference_invalid".
Result<std::string> resolved_key(std::string_view entity, std::string_view key, const IdsMap& ids);

// "{entity}:{key}".
std::string baseline_key(std::string_view entity, std::string_view key);

// The member, or null when it is absent (or `object` is no object).
const Json& member_or_null(const Json& object, std::string_view name);

// Runs one statement with its parameters; the number of rows it changed.
Result<int64_t> run_statement(db::Connection& conn, std::string_view sql, const std::vector<SqlValue>& params);

// The first column of every row of a prepared statement, as text, sorted as text.
Result<std::vector<std::string>> sorted_first_column(db::Statement& statement);

// The preimage, as it reads now, of the row a baseline object names by its entity and key.
Result<Json> current_preimage(db::Connection& conn, const Json& baseline);

}  // namespace vantrel::student_entry
