/*
 * Applies one contact-writer plan inside the caller's transaction. effect dispatches on the plan's
 * kind to a handler that first reads the current rows and compares them with the plan's expected
 * images, answering a rejection before writing, then writes through the shared run and update
 * helpers and reads back to confirm. A read-back that does not show the change is answered
 * kEffectUnconfirmed. Guardian merging is handed to the guardian helpers after the checks here,
 * and drafts live as settings rows under a key prefix.
 */
#include "register/contact_write/effect.hpp"

#include <algorithm>

#include "operation_contract/json_values.hpp"
#include "register/contact_write/guardian.hpp"
#include "register/contact_write/normalise.hpp"
#include "register/contact_write/rows.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::contact_write {

namespace {

using operation_contract::same_json;

// Settings key prefix of a draft; read_record, preserve and retire all build the key as prefix
// plus draft id.
constexpr std::string_view kDraftPrefix = "contact_edit_record_v1:";

// The normalised form stored addresses must already have; valid_address and the self check both
// compare against it.
std::string address_key(std::string_view address) { return unicode::to_lower(unicode::trim(address)); }

// The first contact holding the address without regard to case.
Result<std::optional<int64_t>> holder(db::Connection& conn, std::string_view email) {
    // SQLite's NOCASE collation folds only ASCII letters, so the match ignores case for A to Z
    // alone; LIMIT 1 takes one row when several hold the address.
    auto stmt = student_entry::statement(conn, "SELECT id FROM contacts WHERE email=?1 COLLATE NOCASE LIMIT 1");
    if (!stmt) return sql_failure(stmt.error());
    auto& s = *stmt.value();
    if (auto b = s.bind_text(1, email); !b) return sql_failure(b.error());
    auto row = s.step();
    if (!row) return sql_failure(row.error());
    if (!row.value()) return std::optional<int64_t>{};
    return std::optional<int64_t>{s.column_int64(0)};
}

Result<Json> insert(db::Connection& conn, const FieldPatch& fields) {
    std::string columns, numbers;
    std::vector<SqlValue> params;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Example: fields email and phone give columns "email,phone" and placeholders "?1,?2";
        // params follow the same field order.
        columns += (i ? "," : "") + fields[i].first;
        numbers += (i ? ",?" : "?") + std::to_string(i + 1);
        const Json& v = fields[i].second;
        // Any value that is not a JSON string is bound as NULL.
        params.push_back(v.is_string() ? SqlValue(v.get<std::string>()) : SqlValue(std::monostate{}));
    }
    auto ran = run(conn, text::fill("INSERT INTO contacts({}) VALUES({})", {columns, numbers}), params);
    if (!ran) return Error{ran.error()};
    // The new id comes from last_insert_rowid on the same connection, right after the insert.
    return written(conn, conn.last_insert_rowid(), PatchMode::Insert, fields);
}

Result<Json> upsert(db::Connection& conn, const Plan& plan) {
    const Json& email = plan.values.at("email");
    if (!valid_address(email)) return rejected("invalid");
    const std::string address = email.get<std::string>();
    // Without an expected image the address decides: an existing holder is enriched, otherwise a
    // new row is inserted.
    if (!plan.expected) {
        auto found = holder(conn, address);
        if (!found) return Error{found.error()};
        if (!found.value()) return insert(conn, patch(PatchMode::Insert, plan.values));
        const FieldPatch fields = patch(PatchMode::Enrich, plan.values);
        if (auto u = update(conn, *found.value(), fields); !u) return Error{u.error()};
        return written(conn, *found.value(), PatchMode::Enrich, fields);
    }
    auto stored = row_image(conn, plan.id);
    if (!stored) return Error{stored.error()};
    if (!stored.value()) return rejected("missing");
    if (!same_json(*stored.value(), *plan.expected)) return rejected("stale");
    // Owners of the address other than plan.id; any owner not radiated refuses the whole request
    // before anything is written.
    auto owners = email_owners(conn, address, plan.id);
    if (!owners) return Error{owners.error()};
    for (const auto& owner : owners.value())
        if (owner.status != "radiated") return rejected("email_taken");
    Json released = Json::array();
    // Radiated owners lose the address before the target row is updated, so afterwards plan.id is
    // the only one of these rows holding it.
    for (const auto& owner : owners.value()) {
        if (auto u = update(conn, owner.id, {{"email", nullptr}}); !u) return Error{u.error()};
        released.push_back(owner.id);
    }
    const FieldPatch fields = patch(PatchMode::Id, plan.values);
    if (auto u = update(conn, plan.id, fields); !u) return Error{u.error()};
    auto result = written(conn, plan.id, PatchMode::Id, fields);
    // released_ids is added only to a successful answer and only when some address was cleared.
    if (result && !released.empty()) result.value()["released_ids"] = std::move(released);
    return result;
}

Result<std::string> account_email(db::Connection& conn) {
    auto stmt = student_entry::statement(conn, "SELECT value FROM settings WHERE key='account_email' LIMIT 1");
    if (!stmt) return sql_failure(stmt.error());
    auto& s = *stmt.value();
    auto row = s.step();
    if (!row) return sql_failure(row.error());
    // No account setting gives an empty string, which never blocks a delete below.
    if (!row.value()) return std::string();
    // A setting that is not text fails the write rather than being read as empty.
    if (s.column_type(0) != SQLITE_TEXT) return sql_failure("le réglage account_email n'est pas un texte");
    return address_key(s.column_text(0));
}

Result<Json> remove(db::Connection& conn, const Plan& plan) {
    auto stored = row_image(conn, plan.id);
    if (!stored) return Error{stored.error()};
    if (!stored.value()) return rejected("missing");
    if (!same_json(*stored.value(), *plan.expected)) return rejected("stale");
    auto account = account_email(conn);
    if (!account) return Error{account.error()};
    // Refuses deleting the contact whose normalised address equals the account's; both sides go
    // through address_key.
    if (!account.value().empty() && account.value() == address_key(field_text(*stored.value(), "email")))
        return rejected("self");
    auto deleted = run(conn, "DELETE FROM contacts WHERE id=?1", {plan.id});
    if (!deleted) return Error{deleted.error()};
    // Any count but one, or a row still present afterwards, is reported unconfirmed instead of
    // success.
    if (deleted.value() != 1) return code(kEffectUnconfirmed);
    auto gone = row_image(conn, plan.id);
    if (!gone) return Error{gone.error()};
    if (gone.value()) return code(kEffectUnconfirmed);
    return Json{{"deleted", true}, {"id", plan.id}};
}

bool is_parent(const Json& image) { return field_text(image, "kind") == "parent"; }

Result<Json> merge(db::Connection& conn, const Plan& plan, bool reconcile) {
    auto kept = row_image(conn, plan.keep_id);
    if (!kept) return Error{kept.error()};
    auto dropped = row_image(conn, plan.drop_id);
    if (!dropped) return Error{dropped.error()};
    // Both rows must exist and be parents; otherwise the answer is missing, before the stale
    // check.
    if (!kept.value() || !dropped.value() || !is_parent(*kept.value()) || !is_parent(*dropped.value()))
        return rejected("missing");
    const Json& k = *kept.value();
    const Json& d = *dropped.value();
    if (!same_json(k, plan.keep_expected) || !same_json(d, plan.drop_expected)) return rejected("stale");
    // Only reconcile checks a proof and the client's merged values; a plain merge goes straight to
    // the transfer after the stale check.
    if (reconcile) {
        auto proven = verify_guardian_proof(conn, k, d, plan.proof);
        if (!proven) return Error{proven.error()};
        if (!proven.value()) return rejected("stale");
    }
    const FieldPatch values = guardian_values(k, d);
    // Each computed value must equal the plan's merged value for the same field, so what was shown
    // is exactly what gets written.
    if (reconcile)
        for (const auto& [field, value] : values)
            if (!same_json(value, plan.merged.at(field))) return rejected("stale");
    return transfer_guardian(conn, plan.keep_id, plan.drop_id, values);
}

Result<Json> preserve(db::Connection& conn, const Plan& plan) {
    auto stored = read_record(conn, plan.draft_id);
    if (!stored) return Error{stored.error()};
    // Compare-and-set: the draft as stored must equal the expected record, otherwise the request
    // is stale.
    if (stored.value() != plan.expected_record) return rejected("stale");
    auto ran = run(conn,
                   "INSERT INTO settings(key,value) VALUES(?1,?2)\n"
                   "                 ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=datetime('now')",
                   {std::string(kDraftPrefix) + plan.draft_id, plan.record_json});
    if (!ran) return Error{ran.error()};
    auto now = read_record(conn, plan.draft_id);
    if (!now) return Error{now.error()};
    // The read-back must return exactly the written text.
    if (now.value() != plan.record_json) return code(kEffectUnconfirmed);
    return Json{{"draft_id", plan.draft_id}, {"record_json", plan.record_json}};
}

Result<Json> retire(db::Connection& conn, const Plan& plan) {
    auto stored = read_record(conn, plan.draft_id);
    if (!stored) return Error{stored.error()};
    // Retiring requires a draft that exists and matches; an absent draft is stale.
    if (!stored.value() || stored.value() != plan.expected_record) return rejected("stale");
    auto ran = run(conn, "DELETE FROM settings WHERE key=?1", {std::string(kDraftPrefix) + plan.draft_id});
    if (!ran) return Error{ran.error()};
    auto now = read_record(conn, plan.draft_id);
    if (!now) return Error{now.error()};
    if (now.value()) return code(kEffectUnconfirmed);
    return Json{{"draft_id", plan.draft_id}, {"retired", true}};
}

}  // namespace

bool valid_address(const Json& email) {
    if (!email.is_string()) return false;
    const std::string& s = email.get_ref<const std::string&>();
    if (s.empty() || s.size() > 320 || address_key(s) != s) return false;
    bool blank = false;
    // White space inside the address is refused too, tested per Unicode character.
    unicode::for_each_char(s, [&](char32_t c, std::string_view) { blank = blank || unicode::is_white_space(c); });
    if (blank) return false;
    const size_t at = s.find('@');
    // Exactly one "@", and not at position 0.
    if (at == std::string::npos || at == 0 || s.find('@', at + 1) != std::string::npos) return false;
    const std::string_view domain = std::string_view(s).substr(at + 1);
    // The loop skips the domain's first and last byte, so a dot must sit inside it: "b.c" passes,
    // while ".bc", "bc." and "bc" fail.
    for (size_t i = 1; i + 1 < domain.size(); ++i)
        if (domain[i] == '.') return true;
    return false;
}

Result<std::optional<std::string>> read_record(db::Connection& conn, std::string_view draft_id) {
    auto stmt = student_entry::statement(conn, "SELECT value FROM settings WHERE key=?1");
    if (!stmt) return sql_failure(stmt.error());
    auto& s = *stmt.value();
    if (auto b = s.bind_text(1, std::string(kDraftPrefix) + std::string(draft_id)); !b) return sql_failure(b.error());
    auto row = s.step();
    if (!row) return sql_failure(row.error());
    if (!row.value()) return std::optional<std::string>{};
    // A value that is not text fails the write rather than being read as a draft.
    if (s.column_type(0) != SQLITE_TEXT) return sql_failure("le brouillon du contact n'est pas un texte");
    return std::optional<std::string>{std::string(s.column_text(0))};
}

Result<Json> effect(db::Connection& conn, const Plan& plan) {
    if (plan.kind == "contact_upsert") return upsert(conn, plan);
    if (plan.kind == "contact_delete") return remove(conn, plan);
    if (plan.kind == "guardians_merge") return merge(conn, plan, false);
    if (plan.kind == "guardians_reconcile") return merge(conn, plan, true);
    if (plan.kind == "draft_preserve") return preserve(conn, plan);
    if (plan.kind == "draft_retire") return retire(conn, plan);
    // Unknown kinds are refused as an invalid payload.
    return code(kInvalidPayload);
}

}  // namespace vantrel::contact_write
