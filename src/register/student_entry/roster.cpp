/*
 * Carries out the roster operations inside the writer's transaction and confirms each by reading
 * the changed row back. apply_roster reads the year, dispatches on the kind to one operation, then
 * rereads every entry of the baseline map so the receipt shows the state after the change.
 * Statements that must affect one row go through run_one; deleted rows are confirmed absent,
 * updated ones by comparing the written column. Pupil moves keep student_years in step through
 * mirror_student_year, and sql_value is the shared conversion from JSON to a bound parameter.
 */
#include "register/student_entry/roster.hpp"

#include "operation_contract/json_values.hpp"
#include "register/student_entry/guards.hpp"
#include "register/student_entry/validation.hpp"

namespace vantrel::student_entry {

namespace {

using operation_contract::same_json;

Error fail(std::string_view code) { return err(std::string(code)); }

// A statement that must change exactly one row.
Result<Unit> run_one(db::Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
    auto changed = run_statement(conn, sql, params);
    if (!changed) return Error{changed.error()};
    // Zero rows, such as an id that does not exist, and more than one row both fail; a statement
    // error passes through with its own text.
    if (changed.value() != 1) return fail("student_entry_effect_unconfirmed");
    return Unit{};
}

Result<int64_t> target(const Json& payload, std::string_view member) {
    auto id = identifier(member_or_null(payload, member));
    if (!id) return fail("student_entry_target_invalid");
    return *id;
}

Result<Unit> class_create(db::Connection& conn, const std::string& year, const Json& payload, IdsMap& ids,
                          BaselineMap& baselines) {
    auto name = text(payload, "name");
    if (!name) return Error{name.error()};
    const Json& level = member_or_null(payload, "level");
    // Any level other than a string is inserted as NULL, while the expected image below keeps the
    // member as given, so only a string or null level can be confirmed.
    const SqlValue level_value = level.is_string() ? SqlValue{level.get<std::string>()} : SqlValue{};
    if (auto inserted = run_one(conn, "INSERT INTO classes(name,year,level) VALUES(?1,?2,?3)",
                                {std::string(name.value()), year, level_value});
        !inserted)
        return inserted;
    // Read right after the insert, before any other statement on this connection could replace it.
    const int64_t id = conn.last_insert_rowid();
    if (id < 1) return fail("student_entry_effect_unconfirmed");

    // The whole new row must read back exactly as this object; cycle, left out of the insert, must
    // read back null.
    Json expected = {{"id", id}, {"name", name.value()}, {"year", year}, {"level", level}, {"cycle", nullptr}};
    auto row = image(conn, "class", std::to_string(id));
    if (!row) return Error{row.error()};
    if (!row.value() || !same_json(*row.value(), expected)) return fail("student_entry_effect_unconfirmed");

    // The created class is recorded as the answer to provisional id -1, overwriting any earlier
    // entry for it.
    ids["-1"] = id;
    auto created = preimage(conn, "class", std::to_string(id));
    if (!created) return Error{created.error()};
    // The new class joins the baseline map under "class:{id}", so the receipt includes it.
    baselines[baseline_key("class", std::to_string(id))] = std::move(created).value();
    return Unit{};
}

Result<Unit> class_update(db::Connection& conn, std::string_view kind, const Json& payload) {
    auto cls = target(payload, "class_id");
    if (!cls) return Error{cls.error()};
    Json new_value;
    std::string column;
    if (kind == "class_rename") {
        auto name = text(payload, "name");
        if (!name) return Error{name.error()};
        new_value = std::string(name.value());
        column = "name";
    } else {
        // The level may be null, an integer or a string; the column name is one of two fixed
        // texts, never taken from the payload.
        new_value = member_or_null(payload, "level");
        column = "level";
    }
    auto param = sql_value(new_value);
    if (!param) return Error{param.error()};
    if (auto updated = run_one(conn, "UPDATE classes SET " + column + "=?1, updated_at=datetime('now') WHERE id=?2",
                               {param.value(), cls.value()});
        !updated)
        return updated;
    auto row = image(conn, "class", std::to_string(cls.value()));
    if (!row) return Error{row.error()};
    // Only the written column is compared with the value sent.
    if (!row.value() || !same_json(member_or_null(*row.value(), column), new_value))
        return fail("student_entry_effect_unconfirmed");
    return Unit{};
}

Result<Unit> class_delete(db::Connection& conn, const std::string& year, const Json& payload) {
    auto cls = target(payload, "class_id");
    if (!cls) return Error{cls.error()};
    const int64_t id = cls.value();
    // The year condition makes a class of another year change no row, which fails as unconfirmed.
    if (auto deleted = run_one(conn, "DELETE FROM classes WHERE id=?1 AND year=?2", {id, year}); !deleted) return deleted;
    auto row = image(conn, "class", std::to_string(id));
    if (!row) return Error{row.error()};
    if (row.value()) return fail("student_entry_effect_unconfirmed");
    // The class's import rows and its sequence setting are removed without a count check; having
    // none is accepted.
    if (auto books = run_statement(conn, "DELETE FROM appel_mobile_imports WHERE class_id=?1", {id}); !books)
        return Error{books.error()};
    if (auto sequence = run_statement(conn, "DELETE FROM settings WHERE key=?1", {"class_appel_seq_" + std::to_string(id)});
        !sequence)
        return Error{sequence.error()};
    return Unit{};
}

Result<Unit> students_move(db::Connection& conn, const std::string& year, const Json& payload) {
    auto cls = target(payload, "class_id");
    if (!cls) return Error{cls.error()};
    const int64_t class_id = cls.value();
    auto pupils = array(payload, "student_ids");
    if (!pupils) return Error{pupils.error()};
    // Elements that are not integers, or are negative, are skipped without error, so a provisional
    // pupil id is never moved here.
    for (const Json& element : *pupils.value()) {
        auto pupil = json_i64(element);
        if (!pupil || *pupil < 0) continue;
        const std::string key = std::to_string(*pupil);
        auto row = image(conn, "student", key);
        if (!row) return Error{row.error()};
        if (!row.value()) return fail("student_entry_target_missing");
        const Json& before = *row.value();
        // Inactive pupils and pupils already in the class are left untouched and are not mirrored.
        if (member_or_null(before, "status") != "active") continue;
        if (same_json(member_or_null(before, "class_id"), Json(class_id))) continue;
        // Moving resets sort_order to 0, which the readback below checks along with the new class.
        if (auto moved = run_one(conn, "UPDATE students SET class_id=?1, sort_order=0, updated_at=datetime('now') WHERE id=?2",
                                 {class_id, *pupil});
            !moved)
            return moved;
        auto after = image(conn, "student", key);
        if (!after) return Error{after.error()};
        if (!after.value() || !same_json(member_or_null(*after.value(), "class_id"), Json(class_id)) ||
            !same_json(member_or_null(*after.value(), "sort_order"), Json(0)))
            return fail("student_entry_effect_unconfirmed");
        // Each moved pupil's placement for the request's year is mirrored right after the move;
        // skipped pupils keep theirs.
        if (auto mirrored = mirror_student_year(conn, year, *pupil); !mirrored) return mirrored;
    }
    const Json& level = member_or_null(payload, "class_level");
    if (level.is_string()) {
        auto row = image(conn, "class", std::to_string(class_id));
        if (!row) return Error{row.error()};
        if (!row.value()) return fail("student_entry_target_missing");
        // A level already equal is not written, so the class row and its updated_at stay as they
        // were.
        if (member_or_null(*row.value(), "level") != level) {
            if (auto set = run_one(conn, "UPDATE classes SET level=?1, updated_at=datetime('now') WHERE id=?2",
                                   {level.get<std::string>(), class_id});
                !set)
                return set;
        }
    }
    return Unit{};
}

Result<Unit> student_delete(db::Connection& conn, const Json& payload) {
    auto pupil = target(payload, "student_id");
    if (!pupil) return Error{pupil.error()};
    // The cascade trigger's text is checked first; without the expected cascade nothing is
    // deleted.
    auto cascade = cascade_installed(conn);
    if (!cascade) return Error{cascade.error()};
    if (!cascade.value()) return fail("student_entry_cascade_missing");
    if (auto deleted = run_one(conn, "DELETE FROM students WHERE id=?1", {pupil.value()}); !deleted) return deleted;
    auto row = image(conn, "student", std::to_string(pupil.value()));
    if (!row) return Error{row.error()};
    // Only the absence of the pupil's row is confirmed; what the cascade removed is not read here.
    if (row.value()) return fail("student_entry_effect_unconfirmed");
    return Unit{};
}

}  // namespace

Result<Unit> apply_roster(db::Connection& conn, std::string_view kind, const Json& payload, IdsMap& ids,
                          BaselineMap& baselines) {
    // Every kind needs a non-empty year, student_delete included, though only some operations use
    // it.
    auto year = text(payload, "year");
    if (!year) return Error{year.error()};
    const std::string y(year.value());
    Result<Unit> done = Unit{};
    if (kind == "class_create") done = class_create(conn, y, payload, ids, baselines);
    else if (kind == "class_rename" || kind == "class_levels_set") done = class_update(conn, kind, payload);
    else if (kind == "class_delete") done = class_delete(conn, y, payload);
    else if (kind == "students_move") done = students_move(conn, y, payload);
    else if (kind == "student_delete") done = student_delete(conn, payload);
    else done = fail("student_entry_operation_invalid");
    if (!done) return done;
    // Runs after every successful operation, over every map entry, including entries the operation
    // did not touch.
    return refresh_baselines(conn, baselines);
}

Result<Unit> refresh_baselines(db::Connection& conn, BaselineMap& baselines) {
    for (auto& [key, baseline] : baselines) {
        // An error stops the loop, leaving the entries before it already replaced.
        auto now = current_preimage(conn, baseline);
        if (!now) return Error{now.error()};
        baseline = std::move(now).value();
    }
    return Unit{};
}

Result<Unit> mirror_student_year(db::Connection& conn, std::string_view year, int64_t student_id) {
    // IS NOT treats NULLs as comparable values, so a placement differing only in a NULL
    // departure_date is still updated, and an identical one keeps its updated_at.
    constexpr std::string_view kMirror =
        "INSERT INTO student_years(student_id,year,level,class_id,status,departure_date,sort_order) "
        "SELECT s.id,?1,s.level,s.class_id,s.status,s.departure_date,s.sort_order FROM students s "
        "WHERE s.id=?2 AND (s.status='active' OR EXISTS(SELECT 1 FROM student_years sy WHERE sy.student_id=s.id AND sy.year=?1)) "
        "ON CONFLICT(student_id,year) DO UPDATE SET level=excluded.level,class_id=excluded.class_id,"
        "status=excluded.status,departure_date=excluded.departure_date,sort_order=excluded.sort_order,"
        "updated_at=datetime('now') "
        "WHERE student_years.level IS NOT excluded.level OR student_years.class_id IS NOT excluded.class_id "
        "OR student_years.status IS NOT excluded.status OR student_years.departure_date IS NOT excluded.departure_date "
        "OR student_years.sort_order IS NOT excluded.sort_order";
    // The changed count is ignored: zero rows, for an inactive pupil never placed or an identical
    // placement, is a success.
    auto changed = run_statement(conn, kMirror, {std::string(year), student_id});
    if (!changed) return Error{changed.error()};
    return Unit{};
}

Result<SqlValue> sql_value(const Json& value) {
    if (value.is_null()) return SqlValue{};
    if (value.is_string()) return SqlValue{value.get<std::string>()};
    // json_i64 refuses non-integral numbers such as 5.0, so they, arrays and objects end in the
    // error below.
    if (auto n = json_i64(value)) return SqlValue{*n};
    return fail("student_entry_value_invalid");
}

}  // namespace vantrel::student_entry
