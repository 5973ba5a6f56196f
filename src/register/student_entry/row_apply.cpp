/*
 * Applies a pupil-line request: it first decides whether the request is still fresh, then writes
 * each mutation and confirms it by reading the row back. apply_row checks the lookup revision, the
 * year's revision and status, and every listed baseline against the database, filling the baseline
 * map as it goes; a stale request returns false before anything is written. Each mutation then has
 * its preimage rechecked and goes through apply_mutation, and its readback replaces the map entry,
 * so the map ends as the state after the request. Touched pupils are mirrored into student_years
 * once all mutations have run.
 */
#include "register/student_entry/row_apply.hpp"

#include <array>

#include "operation_contract/json_values.hpp"
#include "register/student_entry/roster.hpp"

namespace vantrel::student_entry {

namespace {

using operation_contract::same_json;

Error fail(std::string_view code) { return err(std::string(code)); }

// Only these columns hold ids that may be provisional and are resolved before writing.
constexpr std::array<std::string_view, 3> kReferenceColumns = {"student_id", "contact_id", "class_id"};

// What a created row reads back as when the insert leaves a column out (the schema's defaults).
Json defaults_of(std::string_view entity) {
    Json row = Json::object();
    // spec(entity).value() needs a valid entity; apply_mutation has checked it before calling
    // this.
    for (auto column : column_words(spec(entity).value().columns)) row[std::string(column)] = nullptr;
    // Every writable column starts null; these entries override that, and confirmation lays the
    // inserted values over the result.
    if (entity == "student") {
        row["sort_order"] = 0;
        row["excluded_appel"] = 0;
        row["status"] = "active";
    } else if (entity == "contact") {
        row["kind"] = "other";
        row["status"] = "active";
    } else if (entity == "person") {
        row["pickup_authorized"] = 0;
        row["emergency_contact"] = 0;
        row["sort_order"] = 0;
    }
    return row;
}

// `values` with its integer reference columns resolved.
Result<Json> with_references_resolved(const Json& values, const IdsMap& ids) {
    Json copy = values;
    for (auto column : kReferenceColumns) {
        auto it = copy.find(column);
        if (it == copy.end()) continue;
        // Only integer values are resolved: {"student_id": -1} with ids {"-1": 42} becomes 42, a
        // non-negative id stays, and a string or null passes unchanged.
        auto n = json_i64(*it);
        if (!n) continue;
        auto r = resolved(*n, ids);
        if (!r) return Error{r.error()};
        *it = r.value();
    }
    return copy;
}

Result<std::vector<SqlValue>> parameters_of(const Json& values) {
    std::vector<SqlValue> params;
    // nlohmann::json objects iterate in key order, and the INSERT and UPDATE builders walk the
    // same object, so each parameter lines up with its column.
    for (const auto& [column, value] : values.items()) {
        auto p = sql_value(value);
        if (!p) return Error{p.error()};
        params.push_back(std::move(p).value());
    }
    return params;
}

bool has_updated_at(std::string_view entity) {
    return entity == "class" || entity == "person" || entity == "student" || entity == "contact";
}

bool is_link(std::string_view entity) { return entity == "parent" || entity == "unlinked"; }

// A key some part of which is a provisional id.
bool names_provisional(std::string_view key) {
    // Each colon-separated part is checked for a leading '-': "-1" and "12:-3" name provisional
    // ids, "12:3" does not.
    size_t start = 0;
    for (;;) {
        if (start < key.size() && key[start] == '-') return true;
        const size_t colon = key.find(':', start);
        if (colon == std::string_view::npos) return false;
        start = colon + 1;
    }
}

}  // namespace

Result<bool> year_is_current(db::Connection& conn, const Json& payload) {
    auto year = text(payload, "year");
    if (!year) return Error{year.error()};
    auto stored = revision(conn, "year", year.value());
    if (!stored) return Error{stored.error()};
    auto seen = text(payload, "year_revision");
    if (!seen) return Error{seen.error()};
    // A year the triggers never stamped, or a revision other than the one the caller read, makes
    // the request stale.
    if (!stored.value() || *stored.value() != seen.value()) return false;
    auto row = image(conn, "year", year.value());
    if (!row) return Error{row.error()};
    // The year row must also exist with status "open"; a closed year is stale, not an error.
    return row.value() && member_or_null(*row.value(), "status") == "open";
}

Result<bool> baselines_are_current(db::Connection& conn, const Json& payload, BaselineMap& baselines) {
    auto listed = array(payload, "baselines");
    if (!listed) return Error{listed.error()};
    bool current = true;
    for (const Json& element : *listed.value()) {
        auto entity = text(element, "entity");
        if (!entity) return Error{entity.error()};
        auto key = text(element, "key");
        if (!key) return Error{key.error()};
        // Every listed baseline is read even after a mismatch, so the map holds each one's current
        // state; a repeated entity and key keeps the last read.
        auto now = preimage(conn, entity.value(), key.value());
        if (!now) return Error{now.error()};
        current = current && same_json(now.value(), element);
        baselines[baseline_key(entity.value(), key.value())] = std::move(now).value();
    }
    return current;
}

Result<bool> apply_row(db::Connection& conn, const Json& payload, std::string_view lookup_before,
                       BaselineMap& baselines, IdsMap& ids, std::set<int64_t>& touched_students) {
    auto seen_lookup = text(payload, "lookup_revision");
    if (!seen_lookup) return Error{seen_lookup.error()};
    // The year is read only when the lookup revision still matches.
    bool fresh = seen_lookup.value() == lookup_before;
    if (fresh) {
        auto year = year_is_current(conn, payload);
        if (!year) return Error{year.error()};
        fresh = year.value();
    }
    auto current = baselines_are_current(conn, payload, baselines);
    if (!current) return Error{current.error()};
    fresh = fresh && current.value();

    auto mutations = array(payload, "mutations");
    if (!mutations) return Error{mutations.error()};
    // Before deciding freshness: a request that lacks a baseline fails rather than being rejected.
    for (const Json& m : *mutations.value()) {
        auto entity = text(m, "entity");
        if (!entity) return Error{entity.error()};
        auto key = text(m, "key");
        if (!key) return Error{key.error()};
        auto id = json_i64(member_or_null(m, "id"));
        // A mutation creating a row (negative id) or naming a provisional id in its key needs no
        // baseline, since its row did not exist when the caller read.
        const bool exempt = (id && *id < 0) || names_provisional(key.value());
        if (!exempt && !baselines.count(baseline_key(entity.value(), key.value())))
            return fail("student_entry_preimage_missing");
    }
    // A stale request returns false, not an error, and nothing has been written yet.
    if (!fresh) return false;

    for (const Json& m : *mutations.value()) {
        auto entity = text(m, "entity");
        if (!entity) return Error{entity.error()};
        auto id = json_i64(member_or_null(m, "id"));
        if (!id) return fail("student_entry_id_invalid");
        // A negative id already mapped by an earlier mutation addresses that created row and is
        // checked like an existing one.
        const bool new_row = *id < 0 && !ids.count(std::to_string(*id)) && member_or_null(m, "values").is_object();
        if (!new_row) {
            auto key = text(m, "key");
            if (!key) return Error{key.error()};
            auto rk = resolved_key(entity.value(), key.value(), ids);
            if (!rk) return Error{rk.error()};
            // Looking up the resolved key finds the entry stored when a provisional row was
            // created.
            auto entry = baselines.find(baseline_key(entity.value(), rk.value()));
            if (entry == baselines.end()) return fail("student_entry_preimage_missing");
            auto now = preimage(conn, entity.value(), rk.value());
            if (!now) return Error{now.error()};
            // Each mutation replaces its map entry, so a later mutation of the same row is
            // compared with the state the earlier one left; any other change since fails.
            if (!same_json(now.value(), entry->second)) return fail("student_entry_preimage_changed");
        }
        auto applied = apply_mutation(conn, m, ids);
        if (!applied) return Error{applied.error()};
        const auto& [written_entity, rk, row] = applied.value();
        // The row as just read back, nothing having run since.
        auto after = preimage_of(conn, written_entity, rk, row);
        if (!after) return Error{after.error()};
        baselines[baseline_key(written_entity, rk)] = std::move(after).value();
        // Only student rows feed the mirroring, and their key must be a plain decimal id.
        if (written_entity == "student") {
            auto pupil = parse_i64(rk);
            if (!pupil) return fail("student_entry_key_invalid");
            touched_students.insert(*pupil);
        }
    }

    auto year = text(payload, "year");
    if (!year) return Error{year.error()};
    // Mirroring runs after all mutations, once per pupil in ascending id order, including any
    // pupils already in the caller's set.
    for (int64_t pupil : touched_students)
        if (auto mirrored = mirror_student_year(conn, year.value(), pupil); !mirrored) return Error{mirrored.error()};
    return true;
}

Result<Applied> apply_mutation(db::Connection& conn, const Json& mutation, IdsMap& ids) {
    auto entity_text = text(mutation, "entity");
    if (!entity_text) return Error{entity_text.error()};
    const std::string entity(entity_text.value());
    auto s = spec(entity);
    if (!s) return Error{s.error()};
    const std::string table(s.value().table);

    auto id_value = json_i64(member_or_null(mutation, "id"));
    if (!id_value) return fail("student_entry_id_invalid");
    const int64_t id = *id_value;
    // A negative id counts as existing once an earlier mutation created its row.
    const bool existing = id >= 0 || ids.count(std::to_string(id));
    const Json& values = member_or_null(mutation, "values");
    // A mutation whose values is not an object, null or absent, is a deletion.
    const bool deletion = !values.is_object();

    auto resolve_key = [&]() -> Result<std::string> {
        auto key = text(mutation, "key");
        if (!key) return Error{key.error()};
        return resolved_key(entity, key.value(), ids);
    };

    std::optional<Json> base;
    bool inserted = false;
    // base is the row before the change, or the defaults for a new row; confirmation lays the
    // written values over it.
    if (existing) {
        auto rk = resolve_key();
        if (!rk) return Error{rk.error()};
        auto row = image(conn, entity, rk.value());
        if (!row) return Error{row.error()};
        base = std::move(row).value();
    } else {
        base = defaults_of(entity);
    }

    if (!existing && !deletion) {
        auto copy = with_references_resolved(values, ids);
        if (!copy) return Error{copy.error()};
        // An empty values object cannot make an insert and fails.
        if (copy.value().empty()) return fail("student_entry_mutation_invalid");
        auto params = parameters_of(copy.value());
        if (!params) return Error{params.error()};
        std::string columns, marks;
        for (const auto& [column, value] : copy.value().items()) {
            // Unnumbered ? marks bind in order, matching parameters_of over the same object.
            if (!columns.empty()) columns += ',', marks += ',';
            columns += column;
            marks += '?';
        }
        auto changed = run_statement(conn, "INSERT INTO " + table + "(" + columns + ") VALUES(" + marks + ")", params.value());
        if (!changed) return Error{changed.error()};
        const int64_t rowid = conn.last_insert_rowid();
        if (changed.value() != 1 || rowid <= 0) return fail("student_entry_effect_unconfirmed");
        // The new row id is recorded under the provisional id's decimal text, e.g. ids["-1"] = 57,
        // for later keys and reference columns.
        ids[std::to_string(id)] = rowid;
        inserted = true;
    } else {
        auto rk = resolve_key();
        if (!rk) return Error{rk.error()};
        auto where = selector(entity, rk.value());
        if (!where) return Error{where.error()};
        if (deletion) {
            // The delete's row count is not checked; the readback below confirms the row is gone.
            auto deleted = run_statement(conn, "DELETE FROM " + table + " WHERE " + where.value().condition, where.value().params);
            if (!deleted) return Error{deleted.error()};
        } else {
            auto row = image(conn, entity, rk.value());
            if (!row) return Error{row.error()};
            if (!row.value()) return fail("student_entry_target_missing");
            // An empty values object writes nothing but is still confirmed against the current
            // row.
            if (!values.empty()) {
                auto copy = with_references_resolved(values, ids);
                if (!copy) return Error{copy.error()};
                auto params = parameters_of(copy.value());
                if (!params) return Error{params.error()};
                std::string set;
                int position = 0;
                for (const auto& [column, value] : copy.value().items()) {
                    if (!set.empty()) set += ',';
                    set += column + "=?" + std::to_string(++position);
                }
                // SET takes ?1 to ?k, so the row condition is renumbered after them instead of
                // using the selector's ?1 and ?2: values {level, name} give "level=?1,name=?2" and
                // "id=?3".
                const std::string n1 = std::to_string(position + 1), n2 = std::to_string(position + 2);
                const std::string condition =
                    is_link(entity) ? "student_id=?" + n1 + " AND contact_id=?" + n2 : "id=?" + n1;
                const std::string suffix = has_updated_at(entity) ? ",updated_at=datetime('now')" : "";
                auto all = params.value();
                // The selector's parameters follow the values', matching the renumbered condition.
                all.insert(all.end(), where.value().params.begin(), where.value().params.end());
                auto changed = run_statement(conn, "UPDATE " + table + " SET " + set + suffix + " WHERE " + condition, all);
                if (!changed) return Error{changed.error()};
                if (changed.value() != 1) return fail("student_entry_effect_unconfirmed");
            }
        }
    }

    // Confirmation: the row as it now reads.
    auto rk = resolve_key();
    if (!rk) return Error{rk.error()};
    auto row = image(conn, entity, rk.value());
    if (!row) return Error{row.error()};
    if (deletion) {
        // A deletion succeeds only when the row no longer reads, and its applied entry carries no
        // row.
        if (row.value()) return fail("student_entry_effect_unconfirmed");
        return Applied{entity, rk.value(), std::nullopt};
    }
    if (!row.value() || !base || !base->is_object()) return fail("student_entry_effect_unconfirmed");
    int64_t row_id = 0;
    // A created row takes its id from the ids map, an updated one from its own id column.
    if (inserted) {
        auto r = resolved(id, ids);
        if (!r) return Error{r.error()};
        row_id = r.value();
    } else {
        auto own = json_i64(member_or_null(*row.value(), "id"));
        if (!own) return fail("student_entry_effect_unconfirmed");
        row_id = *own;
    }
    auto written = with_references_resolved(values, ids);
    if (!written) return Error{written.error()};
    // Any column of the readback that differs from the prior state, with the id and written values
    // laid over it, fails the confirmation.
    Json expected = *base;
    expected["id"] = row_id;
    for (const auto& [column, value] : written.value().items()) expected[column] = value;
    if (!same_json(*row.value(), expected)) return fail("student_entry_effect_unconfirmed");
    // The read-back row is returned so apply_row can build the baseline without reading again.
    return Applied{entity, rk.value(), std::move(row).value()};
}

}  // namespace vantrel::student_entry
