/*
 * Reads and writes contact rows through student_entry's statement helpers. row_image selects the
 * kContactColumns and converts each value to JSON. patch builds the ordered field list, update
 * binds it as ?1..?n with the id last, and written reads the row back and compares every patched
 * field. email_owners lists the other holders of an address. transfer_contact_groups finds
 * `settings` entries whose members name a contact, rewrites them with rewritten_members and writes
 * each back only if its text is unchanged. Database errors are wrapped by sql_failure.
 */
#include "register/contact_write/rows.hpp"

#include <cmath>
#include <set>

#include "operation_contract/json_values.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::contact_write {

namespace {

// Built once into a static in row_image; column_value later indexes kContactColumns by result
// position, so both rely on this same order.
std::string select_image_sql() {
    std::string columns;
    for (auto c : kContactColumns) {
        if (!columns.empty()) columns += ',';
        columns += c;
    }
    return text::fill("SELECT {} FROM contacts WHERE id=?1", {columns});
}

Result<Json> column_value(const db::Statement& s, int i, int64_t id) {
    switch (s.column_type(i)) {
        case SQLITE_INTEGER: return Json(s.column_int64(i));
        case SQLITE_FLOAT: {
            const double d = s.column_double(i);
            // A non-finite double has no JSON number form, so it reads as null.
            return std::isfinite(d) ? Json(d) : Json();
        }
        case SQLITE_TEXT: return Json(text::sanitize_utf8(s.column_text(i)));
        case SQLITE_NULL: return Json();
        default:
            return sql_failure(text::fill("valeur binaire (BLOB) dans la colonne {} du contact {}",
                                          {kContactColumns[static_cast<size_t>(i)], std::to_string(id)}));
    }
}

// Numbers placeholders from 1 in patch order: {email, phone} gives "email=?1,phone=?2", and update
// then binds the id as ?3.
std::string set_list(const FieldPatch& fields) {
    std::string list;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) list += ',';
        list += text::fill("{}=?{}", {fields[i].first, std::to_string(i + 1)});
    }
    return list;
}

// Any non-string value binds as NULL, so only texts and nulls reach the database.
SqlValue sql_value(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::monostate{};
}

}  // namespace

std::string sql_error(std::string_view description) { return text::fill("contact_write_sql: {}", {description}); }
Error sql_failure(std::string_view description) { return Error{sql_error(description)}; }
Error code(std::string_view text) { return Error{std::string(text)}; }

Result<int64_t> run(db::Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
    auto changed = student_entry::run_statement(conn, sql, params);
    if (!changed) return sql_failure(changed.error());
    return changed;
}

Result<std::optional<Json>> row_image(db::Connection& conn, int64_t id) {
    static const std::string sql = select_image_sql();
    auto stmt = student_entry::statement(conn, sql);
    if (!stmt) return sql_failure(stmt.error());
    auto& s = *stmt.value();
    if (auto b = s.bind_int64(1, id); !b) return sql_failure(b.error());
    auto row = s.step();
    if (!row) return sql_failure(row.error());
    // No row means no such contact: an empty optional, not an error.
    if (!row.value()) return std::optional<Json>{};
    Json image = Json::object();
    for (size_t i = 0; i < kContactColumns.size(); ++i) {
        auto value = column_value(s, static_cast<int>(i), id);
        // One BLOB column fails the whole image instead of leaving that member out.
        if (!value) return Error{value.error()};
        image[std::string(kContactColumns[i])] = std::move(value).value();
    }
    return std::optional<Json>{std::move(image)};
}

std::string_view mode_name(PatchMode mode) {
    switch (mode) {
        case PatchMode::Insert: return "insert";
        case PatchMode::Enrich: return "enrich";
        default: return "id";
    }
}

FieldPatch patch(PatchMode mode, const Json& values) {
    FieldPatch fields;
    // Every patch starts by setting status to "active". In enrich mode, email is not written, and
    // blank or non-string texts are skipped so the stored values survive. In the other modes,
    // blank or non-string texts are written as null.
    fields.emplace_back("status", "active");
    if (mode != PatchMode::Enrich) fields.emplace_back("email", values.at("email"));
    for (const char* column : {"full_name", "notes", "category", "phone", "role", "structure"}) {
        const Json& v = values.at(column);
        const bool filled = v.is_string() && !v.get_ref<const std::string&>().empty();
        if (filled) fields.emplace_back(column, v);
        else if (mode != PatchMode::Enrich) fields.emplace_back(column, nullptr);
    }
    const Json& kind = values.at("kind");
    // A string kind is always written; a null kind is skipped, except that an insert defaults it
    // to "other".
    if (kind.is_string()) fields.emplace_back("kind", kind);
    else if (mode == PatchMode::Insert) fields.emplace_back("kind", "other");
    return fields;
}

Result<Unit> update(db::Connection& conn, int64_t id, const FieldPatch& fields) {
    const std::string sql = text::fill("UPDATE contacts SET {},updated_at=datetime('now') WHERE id=?{}",
                                       {set_list(fields), std::to_string(fields.size() + 1)});
    std::vector<SqlValue> params;
    for (const auto& [column, value] : fields) params.push_back(sql_value(value));
    params.emplace_back(id);
    auto changed = run(conn, sql, params);
    if (!changed) return Error{changed.error()};
    // Zero rows, for a contact already gone, or any other count other than one, is reported as
    // unconfirmed.
    if (changed.value() != 1) return code(kEffectUnconfirmed);
    return Unit{};
}

Result<Json> written(db::Connection& conn, int64_t id, PatchMode mode, const FieldPatch& fields) {
    auto image = row_image(conn, id);
    if (!image) return Error{image.error()};
    if (!image.value()) return code(kEffectUnconfirmed);
    const Json& row = *image.value();
    for (const auto& [column, value] : fields)
        if (!operation_contract::same_json(row.at(column), value)) return code(kEffectUnconfirmed);
    return Json{{"id", id}, {"mode", mode_name(mode)}, {"row", row}};
}

Json rejected(std::string_view reason) { return Json{{"reason", reason}}; }

Result<std::vector<Owner>> email_owners(db::Connection& conn, std::string_view email, int64_t id) {
    // NOCASE in SQLite folds only ASCII letters, so addresses that differ in non-ASCII capitals
    // are not found.
    auto stmt = student_entry::statement(conn, "SELECT id,status FROM contacts WHERE email=?1 COLLATE NOCASE AND id<>?2 ORDER BY id");
    if (!stmt) return sql_failure(stmt.error());
    auto& s = *stmt.value();
    if (auto b = s.bind_text(1, email); !b) return sql_failure(b.error());
    if (auto b = s.bind_int64(2, id); !b) return sql_failure(b.error());
    std::vector<Owner> owners;
    for (;;) {
        auto row = s.step();
        if (!row) return sql_failure(row.error());
        if (!row.value()) break;
        Owner o{s.column_int64(0), std::nullopt};
        if (s.column_type(1) != SQLITE_NULL) o.status = std::string(s.column_text(1));
        owners.push_back(std::move(o));
    }
    return owners;
}

// Matches settings keys starting "contact_group:" whose value has an integer element equal to ?1
// under "$.members". Invalid JSON is read as an empty object, so it matches nothing instead of
// making json_each fail.
const std::string_view kContactGroupCondition =
    "key GLOB 'contact_group:*' AND EXISTS (\n"
    "    SELECT 1 FROM json_each(CASE WHEN json_valid(settings.value) THEN settings.value ELSE '{}' END, '$.members') member\n"
    "    WHERE member.type='integer' AND member.value=?1)";

Json rewritten_members(const Json& members, int64_t kept, int64_t dropped) {
    Json out = Json::array();
    std::set<int64_t> seen;
    for (const Json& element : members) {
        // Non-integer elements are copied unchanged and never de-duplicated. [3,"x",5,3] with
        // dropped 5 and kept 3 gives [3,"x"]: the 5 becomes an already-seen 3, and so does the
        // last 3.
        auto id = student_entry::json_i64(element);
        if (!id) {
            out.push_back(element);
            continue;
        }
        const int64_t n = *id == dropped ? kept : *id;
        if (seen.insert(n).second) out.push_back(n);
    }
    return out;
}

Result<std::vector<std::string>> transfer_contact_groups(db::Connection& conn, int64_t kept, int64_t dropped) {
    static const std::string select = text::fill("SELECT key,value FROM settings WHERE {} ORDER BY key", {kContactGroupCondition});
    std::vector<std::pair<std::string, std::string>> groups;
    {
        // The select is stepped to its end inside this block, so every row is collected before any
        // UPDATE touches settings.
        auto stmt = student_entry::statement(conn, select);
        if (!stmt) return sql_failure(stmt.error());
        auto& s = *stmt.value();
        if (auto b = s.bind_int64(1, dropped); !b) return sql_failure(b.error());
        for (;;) {
            auto row = s.step();
            if (!row) return sql_failure(row.error());
            if (!row.value()) break;
            groups.emplace_back(std::string(s.column_text(0)), std::string(s.column_text(1)));
        }
    }
    std::vector<std::string> keys;
    for (const auto& [key, value] : groups) {
        auto parsed = strict_json::parse_bounded(value);
        // A value accepted by json_valid but refused by strict_json::parse_bounded, or one without
        // an array `members`, fails the whole transfer as an invalid payload.
        if (!parsed || !parsed.value().is_object()) return code(kInvalidPayload);
        Json group = std::move(parsed).value();
        auto members = group.find("members");
        if (members == group.end() || !members->is_array()) return code(kInvalidPayload);
        *members = rewritten_members(*members, kept, dropped);
        // Matching the old text as well as the key makes each write conditional on what was just
        // read; a changed value updates nothing and is reported unconfirmed.
        auto changed = run(conn, "UPDATE settings SET value=?1,updated_at=datetime('now') WHERE key=?2 AND value=?3",
                           {group.dump(), key, value});
        if (!changed) return Error{changed.error()};
        if (changed.value() != 1) return code(kEffectUnconfirmed);
        keys.push_back(key);
    }
    return keys;
}

}  // namespace vantrel::contact_write
