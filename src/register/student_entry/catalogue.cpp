/*
 * Maps the seven student-entry entities to their tables and column lists. On that map it builds
 * row access: keys are parsed into WHERE clauses, and a row is read as a JSON image and wrapped
 * with its stored revision as a preimage. A key is the year's text, two integers "student:contact"
 * for the two link entities, or one integer id otherwise. Negative ids in keys are swapped for the
 * ids an IdsMap holds under their decimal text. The remaining helpers read JSON members with
 * per-member error codes, bind typed values, run statements and collect sorted first-column
 * results.
 */
#include "register/student_entry/catalogue.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace vantrel::student_entry {

namespace {

struct Entry {
    std::string_view entity;
    EntitySpec spec;
};

// Columns omit id, which image_columns prepends for every entity but year; this order is the order
// of a row image and of its SELECT.
constexpr std::array<Entry, 7> kCatalogue = {{
    {"year", {"school_years", "year status opened_at closed_at"}},
    {"class", {"classes", "name year level cycle"}},
    {"parent", {"student_parents", "student_id contact_id"}},
    {"person",
     {"student_authorized_people",
      "student_id first_name last_name relationship phone pickup_authorized emergency_contact sort_order"}},
    {"contact",
     {"contacts",
      "email full_name phone role structure notes category kind status civilite usage_name last_name first_name "
      "address postal_code commune country phone_home phone_work phone_mobile pcs address_authorization"}},
    {"student",
     {"students",
      "ine last_name first_name usage_name birth_date sex address postal_code commune country level class_id "
      "attestations photo_authorization status sort_order excluded_appel departure_date onde_seen_at"}},
    {"unlinked", {"student_parent_unlinked", "student_id contact_id"}},
}};

constexpr std::string_view kNotReadOnly = "Query is not read-only";

// Link entities are keyed by "student_id:contact_id" instead of one id.
bool is_link(std::string_view entity) { return entity == "parent" || entity == "unlinked"; }

// The parts of a text between its ":" (empty parts kept).
std::vector<std::string_view> split_colons(std::string_view key) {
    // Always one more part than colons: "12:34" gives "12","34", "12:" gives "12","", and "" gives
    // one empty part.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = key.find(':', start);
        parts.push_back(key.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) return parts;
        start = colon + 1;
    }
}

// Never fails; e.g. parent gives "SELECT id,student_id,contact_id FROM student_parents WHERE
// student_id=?1 AND contact_id=?2".
Result<std::string> select_image_sql(std::string_view entity, const EntitySpec& s, const Selector& where) {
    std::string columns;
    for (auto c : image_columns(entity)) {
        if (!columns.empty()) columns += ',';
        columns += c;
    }
    std::string sql = "SELECT ";
    sql.append(columns).append(" FROM ").append(s.table).append(" WHERE ").append(where.condition);
    return sql;
}

}  // namespace

Result<EntitySpec> spec(std::string_view entity) {
    for (const auto& e : kCatalogue)
        if (e.entity == entity) return e.spec;
    return err("student_entry_entity_invalid");
}

// Splits on single blanks and drops empty pieces, so " a  b" gives "a","b".
std::vector<std::string_view> column_words(std::string_view columns) {
    std::vector<std::string_view> words;
    size_t start = 0;
    while (start < columns.size()) {
        size_t blank = columns.find(' ', start);
        if (blank == std::string_view::npos) blank = columns.size();
        if (blank > start) words.push_back(columns.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

// An unknown entity gives an empty list.
std::vector<std::string_view> image_columns(std::string_view entity) {
    auto s = spec(entity);
    if (!s) return {};
    std::vector<std::string_view> columns;
    if (entity != "year") columns.push_back("id");
    for (auto w : column_words(s.value().columns)) columns.push_back(w);
    return columns;
}

// Any alternative other than int64 or string is bound as NULL; index is 1-based.
Result<Unit> bind_value(db::Statement& statement, int index, const SqlValue& value) {
    if (const auto* n = std::get_if<int64_t>(&value)) return statement.bind_int64(index, *n);
    if (const auto* t = std::get_if<std::string>(&value)) return statement.bind_text(index, *t);
    return statement.bind_null(index);
}

// Optional sign then ASCII digits only: "+7" gives 7 and "-0" gives 0. "", "-", " 7" and "7a" give
// nothing. "9223372036854775808" overflows in from_chars and gives nothing.
std::optional<int64_t> parse_i64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars reads a leading "-" but no "+": give it the sign back.
    std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> json_i64(const Json& value) {
    // Unsigned is tested first because nlohmann also counts it as integer; floats such as 3.0 give
    // nothing.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// Year keys bind as given text; link keys need exactly two integer parts, e.g. "7:-3" binds 7 and
// -3. An unknown entity is refused before its key is read.
Result<Selector> selector(std::string_view entity, std::string_view key) {
    if (auto known = spec(entity); !known) return Error{known.error()};
    if (entity == "year") return Selector{"year=?1", {std::string(key)}};
    if (is_link(entity)) {
        auto parts = split_colons(key);
        if (parts.size() != 2) return err("student_entry_key_invalid");
        auto student = parse_i64(parts[0]);
        auto contact = parse_i64(parts[1]);
        if (!student || !contact) return err("student_entry_key_invalid");
        return Selector{"student_id=?1 AND contact_id=?2", {*student, *contact}};
    }
    auto id = parse_i64(key);
    if (!id) return err("student_entry_key_invalid");
    return Selector{"id=?1", {*id}};
}

// Only the first step is taken, so at most one row is read. Each column maps to null, integer or
// text in image_columns order.
Result<std::optional<Json>> image(db::Connection& conn, std::string_view entity, std::string_view key) {
    auto s = spec(entity);
    if (!s) return Error{s.error()};
    auto where = selector(entity, key);
    if (!where) return Error{where.error()};
    auto sql = select_image_sql(entity, s.value(), where.value());
    // select_image_sql cannot fail, so its value is read unchecked.
    auto stmt = statement(conn, sql.value());
    if (!stmt) return Error{stmt.error()};
    auto& st = *stmt.value();
    for (size_t i = 0; i < where.value().params.size(); ++i)
        if (auto b = bind_value(st, static_cast<int>(i + 1), where.value().params[i]); !b) return Error{b.error()};
    auto row = st.step();
    if (!row) return Error{row.error()};
    if (!row.value()) return std::optional<Json>{};
    Json out = Json::object();
    const auto columns = image_columns(entity);
    for (size_t i = 0; i < columns.size(); ++i) {
        const int c = static_cast<int>(i);
        switch (st.column_type(c)) {
            case SQLITE_NULL: out[std::string(columns[i])] = nullptr; break;
            case SQLITE_INTEGER: out[std::string(columns[i])] = st.column_int64(c); break;
            case SQLITE_TEXT: out[std::string(columns[i])] = std::string(st.column_text(c)); break;
            default: return err(std::string(kNotReadOnly));  // REAL or BLOB: never written here
        }
    }
    return std::optional<Json>{std::move(out)};
}

Result<Json> preimage(db::Connection& conn, std::string_view entity, std::string_view key) {
    auto row = image(conn, entity, key);
    if (!row) return Error{row.error()};
    return preimage_of(conn, entity, key, std::move(row).value());
}

// The revision is read even when the row is absent; either part missing becomes JSON null.
Result<Json> preimage_of(db::Connection& conn, std::string_view entity, std::string_view key, std::optional<Json> row) {
    auto rev = revision(conn, entity, key);
    if (!rev) return Error{rev.error()};
    Json out = Json::object();
    out["entity"] = std::string(entity);
    out["key"] = std::string(key);
    out["revision"] = rev.value() ? Json(*rev.value()) : Json();
    out["row"] = row ? std::move(*row) : Json();
    return out;
}

// E.g. "key" gives student_entry_invalid_key.
std::string invalid_member(std::string_view member) { return "student_entry_invalid_" + std::string(member); }

// Only a non-empty string passes, and the view points into value.
Result<std::string_view> text(const Json& value, std::string_view member) {
    if (!value.is_object()) return err(invalid_member(member));
    auto it = value.find(member);
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return err(invalid_member(member));
    return std::string_view(it->get_ref<const std::string&>());
}

// An array longer than kLongestArray fails with the member's code; the pointer refers into value.
Result<const Json::array_t*> array(const Json& value, std::string_view member) {
    if (!value.is_object()) return err(invalid_member(member));
    auto it = value.find(member);
    if (it == value.end() || !it->is_array() || it->size() > kLongestArray) return err(invalid_member(member));
    return &it->get_ref<const Json::array_t&>();
}

Result<std::string> lookup(db::Connection& conn) {
    auto stmt = statement(conn, "SELECT revision FROM student_entry_lookup WHERE id=1");
    if (!stmt) return Error{stmt.error()};
    auto row = stmt.value()->step();
    if (!row) return Error{row.error()};
    // A missing row with id 1 is an error, not an empty result.
    if (!row.value()) return err("Query returned no rows");
    return std::string(stmt.value()->column_text(0));
}

Result<std::optional<std::string>> revision(db::Connection& conn, std::string_view entity, std::string_view key) {
    auto stmt = statement(conn, "SELECT revision FROM student_entry_revisions WHERE entity=?1 AND entity_key=?2");
    if (!stmt) return Error{stmt.error()};
    auto& st = *stmt.value();
    if (auto b = st.bind_text(1, entity); !b) return Error{b.error()};
    if (auto b = st.bind_text(2, key); !b) return Error{b.error()};
    auto row = st.step();
    if (!row) return Error{row.error()};
    // No revision row is an empty optional, not an error.
    if (!row.value()) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(st.column_text(0))};
}

// A negative id is looked up under its decimal text, e.g. -2 under "-2"; an unmapped one is
// student_entry_reference_invalid.
Result<int64_t> resolved(int64_t id, const IdsMap& ids) {
    if (id >= 0) return id;
    auto it = ids.find(std::to_string(id));
    if (it == ids.end()) return err("student_entry_reference_invalid");
    return it->second;
}

// Link keys resolve part by part and are rejoined with ":", e.g. "-1:8" with "-1" mapped to 40
// gives "40:8"; a non-integer part is student_entry_key_invalid.
Result<std::string> resolved_key(std::string_view entity, std::string_view key, const IdsMap& ids) {
    auto resolve = [&](std::string_view part) -> Result<std::string> {
        auto n = parse_i64(part);
        if (!n) return err("student_entry_key_invalid");
        auto r = resolved(*n, ids);
        if (!r) return Error{r.error()};
        return std::to_string(r.value());
    };
    if (!is_link(entity)) return resolve(key);
    std::string out;
    bool first = true;
    for (auto part : split_colons(key)) {
        auto r = resolve(part);
        if (!r) return r;
        if (!first) out += ':';
        out += r.value();
        first = false;
    }
    return out;
}

const Json& member_or_null(const Json& object, std::string_view name) {
    // A static null lets every path return a reference.
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(name);
    return it == object.end() ? null : *it;
}

Result<int64_t> run_statement(db::Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
    auto stmt = statement(conn, sql);
    if (!stmt) return Error{stmt.error()};
    for (size_t i = 0; i < params.size(); ++i)
        if (auto b = bind_value(*stmt.value(), static_cast<int>(i + 1), params[i]); !b) return Error{b.error()};
    if (auto done = stmt.value()->run(); !done) return Error{done.error()};
    // Answers conn.changes(), the rows changed by this statement's run.
    return conn.changes();
}

Result<std::vector<std::string>> sorted_first_column(db::Statement& statement) {
    std::vector<std::string> values;
    for (;;) {
        auto row = statement.step();
        if (!row) return Error{row.error()};
        if (!row.value()) break;
        values.emplace_back(statement.column_text(0));
    }
    // Sorting in std::string byte order makes the result independent of the query's row order.
    std::sort(values.begin(), values.end());
    return values;
}

// The baseline needs non-empty entity and key strings; the row is then read as it stands now.
Result<Json> current_preimage(db::Connection& conn, const Json& baseline) {
    auto entity = text(baseline, "entity");
    if (!entity) return Error{entity.error()};
    auto key = text(baseline, "key");
    if (!key) return Error{key.error()};
    return preimage(conn, entity.value(), key.value());
}

// E.g. parent with key "12:34" gives "parent:12:34".
std::string baseline_key(std::string_view entity, std::string_view key) {
    std::string k(entity);
    k += ':';
    k += key;
    return k;
}

}  // namespace vantrel::student_entry
