/*
 * Checks, inside the writer's transaction, that the database still carries the triggers and rows
 * the writer relies on. Trigger texts are read from sqlite_master and normalised, so layout and
 * "IF NOT EXISTS" do not matter. They are then compared by SHA-256 with fixed fingerprints. A
 * process-wide cache keeps the revision-trigger texts once they have matched, so later checks only
 * compare raw text. The roster scope check compares the baselines a roster request sent with the
 * ids stored now, both as text-sorted decimal lists, and answers false rather than an error when
 * they differ.
 */
#include "register/student_entry/guards.hpp"

#include <algorithm>
#include <mutex>

#include "register/student_entry/validation.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::student_entry {

// Recomputed from the trigger texts of ui/src/core/db/schema/630WriterStudentEntry.sql and
// 500StudentCascade.sql as the schema installs them.
const std::string_view kRevisionTriggersFingerprint =
    "cb7f89160cfea92590d4f8f628bdf9d32ec9035752d5b41a92823eabb6289dcd";
const std::string_view kCascadeTriggerFingerprint =
    "6b1f6d4472c31be494bcf9a7f7f5b1e792cc32b8b4053d7c7ca99630bba3bcd2";

namespace {

// The revision-trigger set must have exactly this many members before its fingerprint counts, so a
// missing or extra trigger is a mismatch.
constexpr size_t kRevisionTriggers = 21;

// The `sql` of a trigger row, which SQLite keeps for every trigger.
Result<std::string> trigger_sql(const db::Statement& st) {
    // Any non-text sql value fails with this error instead of being read as text.
    if (st.column_type(0) != SQLITE_TEXT) return err("Invalid column type at index: 0, name: sql");
    return std::string(st.column_text(0));
}

std::optional<std::string> row_year(const Json& baseline) {
    // A baseline without a row, or with a null row, has no year, so it never satisfies a year
    // comparison below.
    const Json& row = baseline.contains("row") ? baseline.at("row") : Json();
    if (!row.is_object()) return std::nullopt;
    auto it = row.find("year");
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool row_is_object(const Json& baseline) { return baseline.contains("row") && baseline.at("row").is_object(); }

bool entity_is(const Json& baseline, std::string_view entity) {
    auto it = baseline.find("entity");
    return it != baseline.end() && it->is_string() && it->get_ref<const std::string&>() == entity;
}

// The pointers point into `baselines`, so the result is valid only while that array lives.
std::vector<const Json*> select(const Json::array_t& baselines, auto keep) {
    std::vector<const Json*> out;
    for (const Json& b : baselines)
        if (keep(b)) out.push_back(&b);
    return out;
}

Result<int64_t> class_id_of(const Json& payload) {
    // A missing class_id is passed to identifier as null; any value it rejects answers
    // student_entry_target_invalid.
    auto id = identifier(payload.contains("class_id") ? payload.at("class_id") : Json());
    if (!id) return err("student_entry_target_invalid");
    return *id;
}

}  // namespace

std::string normalized_trigger(std::string_view sql) {
    constexpr std::string_view clause = "IF NOT EXISTS ";
    std::string without;
    for (size_t i = 0; i < sql.size();) {
        // Every occurrence is removed, case-sensitively and wherever it stands, before white space
        // is collapsed.
        if (sql.substr(i, clause.size()) == clause) {
            i += clause.size();
        } else {
            without += sql[i];
            ++i;
        }
    }
    std::string joined;
    // Splitting and rejoining with single blanks also trims both ends: "CREATE TRIGGER IF NOT
    // EXISTS t\n  AFTER" becomes "CREATE TRIGGER t AFTER".
    for (const auto& word : unicode::split_white_space(without)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    while (!joined.empty() && joined.back() == ';') joined.pop_back();
    return joined;
}

std::string fingerprint(std::string_view text) { return text::hex_lower(text::sha256(text)); }

namespace {

// The revision triggers' texts as SQLite keeps them, in name order.
Result<std::vector<std::string>> revision_trigger_sql(db::Connection& conn) {
    auto stmt = statement(
        conn, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name GLOB 'trg_student_entry_*_v1' ORDER BY name");
    if (!stmt) return Error{stmt.error()};
    std::vector<std::string> texts;
    for (;;) {
        auto row = stmt.value()->step();
        if (!row) return Error{row.error()};
        // A step with no row ends the list; finding no trigger gives an empty list, which schema
        // rejects by its count.
        if (!row.value()) return texts;
        auto sql = trigger_sql(*stmt.value());
        if (!sql) return Error{sql.error()};
        texts.push_back(std::move(sql).value());
    }
}

std::string joined_normalized(const std::vector<std::string>& texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Line feeds join the texts, so the fingerprint depends on each text and on their name
        // order.
        if (i > 0) joined += '\n';
        joined += normalized_trigger(texts[i]);
    }
    return joined;
}

// Trigger sets already found to match, as SQLite keeps their texts: the same texts need not be
// normalised and hashed again.
struct Accepted {
    std::mutex mutex;
    std::vector<std::string> texts;
};

Accepted& accepted() {
    static Accepted a;
    return a;
}

}  // namespace

// When `count` is not null it receives the number of trigger rows read.
Result<std::string> revision_triggers_text(db::Connection& conn, size_t* count) {
    auto texts = revision_trigger_sql(conn);
    if (!texts) return Error{texts.error()};
    if (count) *count = texts.value().size();
    return joined_normalized(texts.value());
}

Result<Unit> schema(db::Connection& conn) {
    auto texts = revision_trigger_sql(conn);
    if (!texts) return Error{texts.error()};
    Accepted& a = accepted();
    {
        std::lock_guard guard(a.mutex);
        // Raw texts identical to the accepted set skip normalisation and hashing; the lock is
        // released before hashing, so concurrent misses may each hash.
        if (texts.value() == a.texts) return Unit{};
    }
    if (texts.value().size() != kRevisionTriggers ||
        fingerprint(joined_normalized(texts.value())) != kRevisionTriggersFingerprint)
        return err("student_entry_schema_mismatch");
    // Only a set that passed both checks is stored, replacing any earlier accepted set.
    std::lock_guard guard(a.mutex);
    a.texts = std::move(texts).value();
    return Unit{};
}

Result<bool> cascade_installed(db::Connection& conn) {
    auto stmt = statement(conn, 
        "SELECT sql FROM sqlite_master WHERE type='trigger' AND name='trg_students_cascade_manual_delete' AND "
        "tbl_name='students'");
    if (!stmt) return Error{stmt.error()};
    auto row = stmt.value()->step();
    if (!row) return Error{row.error()};
    if (!row.value()) return false;
    auto sql = trigger_sql(*stmt.value());
    if (!sql) return Error{sql.error()};
    return fingerprint(normalized_trigger(sql.value())) == kCascadeTriggerFingerprint;
}

Result<std::vector<std::string>> class_ids_of_year(db::Connection& conn, std::string_view year) {
    // CAST gives decimal text that compares directly with baseline keys; sorted as text, ids 9 and
    // 10 come out as "10", "9", the same order sorted_keys gives.
    auto stmt = statement(conn, "SELECT CAST(id AS TEXT) FROM classes WHERE year=?1");
    if (!stmt) return Error{stmt.error()};
    if (auto b = stmt.value()->bind_text(1, year); !b) return Error{b.error()};
    return sorted_first_column(*stmt.value());
}

Result<std::vector<std::string>> ids_where(db::Connection& conn, std::string_view sql, int64_t parameter) {
    auto stmt = statement(conn, sql);
    if (!stmt) return Error{stmt.error()};
    if (auto b = stmt.value()->bind_int64(1, parameter); !b) return Error{b.error()};
    return sorted_first_column(*stmt.value());
}

// Duplicates are kept, so a key listed twice never equals a stored list that holds it once.
std::vector<std::string> sorted_keys(const std::vector<const Json*>& baselines) {
    std::vector<std::string> keys;
    for (const Json* b : baselines) {
        auto it = b->find("key");
        if (it != b->end() && it->is_string()) keys.push_back(it->get<std::string>());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Any kind not listed below answers false; a missing year, baselines array or class_id is an
// error, not false.
Result<bool> roster_scope_holds(db::Connection& conn, std::string_view kind, const Json& payload) {
    auto year_text = text(payload, "year");
    if (!year_text) return Error{year_text.error()};
    const std::string year(year_text.value());
    auto listed = array(payload, "baselines");
    if (!listed) return Error{listed.error()};
    const Json::array_t& baselines = *listed.value();
    auto every_row_of_year = [&] {
        return std::all_of(baselines.begin(), baselines.end(), [&](const Json& b) { return row_year(b) == year; });
    };

    if (kind == "class_create" || kind == "class_rename") {
        std::optional<int64_t> cls;
        if (kind == "class_rename") {
            auto id = class_id_of(payload);
            if (!id) return Error{id.error()};
            cls = id.value();
        }
        auto stored = class_ids_of_year(conn, year);
        if (!stored) return Error{stored.error()};
        // For create and rename every baseline with an object row counts, whatever its entity:
        // their keys must be exactly the year's stored class ids, e.g. stored classes 9 and 10
        // need baselines keyed "9" and "10" and no more.
        if (stored.value() != sorted_keys(select(baselines, row_is_object))) return false;
        // A baseline whose row is null or lacks a string year fails here, so an absent row cannot
        // be among these baselines.
        if (!every_row_of_year()) return false;
        if (!cls) return true;
        const std::string key = std::to_string(*cls);
        // A rename also needs its own class among the baselines, present as a row.
        return std::any_of(baselines.begin(), baselines.end(), [&](const Json& b) {
            return b.contains("key") && b.at("key") == key && row_is_object(b);
        });
    }
    if (kind == "class_levels_set") {
        auto id = class_id_of(payload);
        if (!id) return Error{id.error()};
        // Some class baseline must carry the request's year; its key is not compared with
        // class_id.
        const bool class_of_year = std::any_of(baselines.begin(), baselines.end(), [&](const Json& b) {
            return entity_is(b, "class") && row_year(b) == year;
        });
        if (!class_of_year) return false;
        const auto pupils = select(baselines, [](const Json& b) { return entity_is(b, "student"); });
        for (const Json* b : pupils) {
            if (!row_is_object(*b)) return false;
            const Json& row = b->at("row");
            auto in_class = json_i64(row.contains("class_id") ? row.at("class_id") : Json());
            // Each pupil baseline must show the pupil active in the target class; a class_id given
            // as text does not match.
            if (!in_class || *in_class != id.value() || !row.contains("status") || row.at("status") != "active")
                return false;
        }
        auto active = ids_where(conn, "SELECT CAST(id AS TEXT) FROM students WHERE class_id=?1 AND status='active' ORDER BY id",
                                id.value());
        if (!active) return Error{active.error()};
        // The listed pupils must be exactly the class's active pupils now, so a pupil who joined
        // since the caller read them makes the scope fail.
        return active.value() == sorted_keys(pupils);
    }
    if (kind == "class_delete") {
        auto id = class_id_of(payload);
        if (!id) return Error{id.error()};
        if (!every_row_of_year()) return false;
        auto pupils = ids_where(conn, "SELECT CAST(id AS TEXT) FROM students WHERE class_id=?1", id.value());
        if (!pupils) return Error{pupils.error()};
        // A class still holding any pupil, or any placement in student_years of any year, fails
        // the scope.
        if (!pupils.value().empty()) return false;
        auto placements = ids_where(conn, "SELECT CAST(student_id AS TEXT) FROM student_years WHERE class_id=?1", id.value());
        if (!placements) return Error{placements.error()};
        return placements.value().empty();
    }
    if (kind == "students_move") {
        // Only a class baseline of the year is required; the pupils and the target class are not
        // checked here.
        return std::any_of(baselines.begin(), baselines.end(),
                           [&](const Json& b) { return entity_is(b, "class") && row_year(b) == year; });
    }
    // Every listed row must still exist; with no baselines at all the check passes.
    if (kind == "student_delete") return std::all_of(baselines.begin(), baselines.end(), row_is_object);
    return false;
}

}  // namespace vantrel::student_entry
