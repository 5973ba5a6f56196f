/*
 * Keeps each smtp_outbox row in line with its attempt receipt, which holds the facts of the send.
 * recorded checks a repeated request against the receipt already stored for its token, and settled
 * asks the operation contract for a verdict on a submission. project writes one receipt onto its
 * row inside an immediate transaction, and only while the row still carries the same claim.
 * reconcile_in runs in a fixed order: flush the ledger and project what it wrote, project receipts
 * of attempts no longer in flight, close claimed rows that have no receipt as unconfirmed, then
 * purge receipts that are no longer needed.
 */
#include "mail/smtp_client/managed/projection.hpp"

#include "db/conn.hpp"
#include "mail/smtp_client/managed/in_flight.hpp"
#include "mail/smtp_client/managed/outbox.hpp"
#include "mail/smtp_client/managed/scope.hpp"
#include "mail/smtp_client/managed/sql_values.hpp"
#include "mail/smtp_client/managed/validation.hpp"
#include "spaces/db_path.hpp"

namespace vantrel::smtp_client::managed {

namespace fs = std::filesystem;
using operation_contract::EffectOutcome;

namespace {

// Each UPDATE repeats the claim in its WHERE clause (status 'sending', attempt_token, and
// claimed_at where present). A row that was reclaimed or closed in the meantime is then left as it
// is, and changes() reports 0. Parameter ?4 comes from the second half of sent_row_payload and
// schedules next_retry_at one minute ahead.
constexpr std::string_view kSentUpdate =
    "UPDATE smtp_outbox SET status='sent',provider_msg_id=?1,processed_at=?2,payload=?3, error_kind=NULL,"
    "error_message=NULL, next_retry_at=CASE WHEN ?4 THEN datetime('now','+1 minute') ELSE NULL END WHERE id=?5 AND "
    "client_msg_id=?6 AND status='sending' AND attempt_token=?7 AND claimed_at=?8";
// The closing time comes from the database clock, not from a time held in the receipt.
constexpr std::string_view kUnknownUpdate =
    "UPDATE smtp_outbox SET status='error',error_kind='unknown',error_message=?1,processed_at=datetime('now') WHERE "
    "id=?2 AND client_msg_id=?3 AND status='sending' AND attempt_token=?4 AND claimed_at=?5";
constexpr std::string_view kErrorUpdate =
    "UPDATE smtp_outbox SET status='error',error_kind=?1,error_message=?2,processed_at=datetime('now') WHERE id=?3 AND "
    "client_msg_id=?4 AND status='sending' AND attempt_token=?5 AND claimed_at=?6";
// Selects rows claimed by a token that has no receipt row at all.
constexpr std::string_view kUnreceiptedSet =
    "SELECT o.id,o.client_msg_id,o.attempt_token FROM smtp_outbox o WHERE o.status='sending' AND o.attempt_token IS NOT "
    "NULL AND NOT EXISTS (SELECT 1 FROM smtp_attempt_receipts r WHERE r.token=o.attempt_token)";
// Repeats the NOT EXISTS test, so a receipt inserted between the SELECT and this UPDATE keeps the
// row open.
constexpr std::string_view kUnreceiptedClose =
    "UPDATE smtp_outbox SET status='error',error_kind='unknown',error_message=?1,processed_at=datetime('now') WHERE "
    "id=?2 AND client_msg_id=?3 AND status='sending' AND attempt_token=?4 AND NOT EXISTS (SELECT 1 FROM "
    "smtp_attempt_receipts r WHERE r.token=?4)";
// The second column is the stale flag. It is 1 only when completed_at is set and at least five
// minutes old, and 0 while completed_at is NULL. The join takes only receipts whose id,
// client_msg_id and token all match a row still 'sending'.
constexpr std::string_view kReconcileSet =
    "SELECT r.token, r.completed_at IS NOT NULL AND r.completed_at <= datetime('now','-5 minutes') FROM "
    "smtp_attempt_receipts r JOIN smtp_outbox o ON o.id=r.outbox_id AND o.client_msg_id=r.client_msg_id AND "
    "o.attempt_token=r.token WHERE o.status='sending'";
// Deletes two kinds of receipt. The first is one whose outbox row is gone. The second is one
// completed more than seven days ago whose row is settled, counts as 'sent' when its receipt is
// accepted, and has a valid JSON payload with no archive_debt key. A payload that is not valid
// JSON keeps its receipt.
constexpr std::string_view kPurge =
    "DELETE FROM smtp_attempt_receipts WHERE NOT EXISTS (SELECT 1 FROM smtp_outbox o WHERE o.id=outbox_id) OR "
    "(completed_at IS NOT NULL AND completed_at < datetime('now','-7 days') AND EXISTS ( SELECT 1 FROM smtp_outbox o "
    "WHERE o.id=outbox_id AND o.status<>'sending' AND (smtp_outcome<>'accepted' OR o.status='sent') AND CASE WHEN "
    "json_valid(o.payload) THEN json_type(o.payload,'$.archive_debt') IS NULL ELSE 0 END))";

// Wraps an error code literal into an Error.
Error code(std::string_view c) { return err(std::string(c)); }

std::string decimal(int64_t n) { return std::to_string(n); }

}  // namespace

// Resolves the registered path, opens the existing database and ensures the receipts schema. Each
// step's error is returned as it is.
Result<SpaceDb> open_space_db(const fs::path& app_data, const fs::path& config_dir, std::string_view expected_db_path,
                              const std::string& school_id) {
    auto path = sync_bulk::resolve_registered_db_path_in(app_data, config_dir, expected_db_path, school_id);
    if (!path) return Error{path.error()};
    auto opened = sync_bulk::open_existing_conn(path.value());
    if (!opened) return Error{opened.error()};
    if (auto schema = ensure_schema(opened.value()); !schema) return Error{schema.error()};
    return SpaceDb{std::move(path).value(), std::move(opened).value()};
}

// If a stored receipt has a different request hash, the same token was used for a different
// request, which gives a conflict. If the hashes match but any stored fact differs from the
// request, the result is inconsistent instead.
Result<std::optional<Receipt>> recorded(db::Connection& conn, const ManagedSendRequest& request,
                                        const std::string& hash) {
    auto loaded = load_receipt(conn, request.attempt_token);
    if (!loaded) return Error{loaded.error()};
    if (!loaded.value()) return std::optional<Receipt>{};
    const Receipt& r = *loaded.value();
    if (r.request_hash != hash) return code("smtp_attempt_conflict");
    const Error inconsistent = code("smtp_receipt_inconsistent");
    if (r.outbox_id != request.pending.id || r.client_msg_id != request.pending.client_msg_id ||
        r.school_id != request.school_id || r.account != request.message.email)
        return inconsistent;
    auto scope = encoded_scope(request);
    if (!scope) return Error{scope.error()};
    // A receipt recorded for a school account cannot be replayed by a request that carries a
    // sent_scope.
    if (r.sent_scope_json != scope.value() || r.archive_folder != request.message.append_folder ||
        r.sent_payload != request.sent_payload || (r.school_account && request.sent_scope))
        return inconsistent;
    return loaded;
}

EffectOutcome settled(const ManagedSendRequest& request, SubmitOutcome::Case submission) {
    using Case = SubmitOutcome::Case;
    // The attempt token fills both generation and ownerId, and targetId is always null.
    const Json context{{"intentId", request.pending.client_msg_id},
                       {"schoolId", request.school_id},
                       {"accountId", request.message.email},
                       {"objectId", decimal(request.pending.id)},
                       {"generation", request.attempt_token},
                       {"ownerId", request.attempt_token},
                       {"step", "smtp.send"},
                       {"targetId", nullptr}};
    Json proof;
    switch (submission) {
        case Case::Accepted: proof = {{"kind", "protocol_accepted"}}; break;
        case Case::NotAttempted: proof = {{"kind", "before_effect"}, {"reason", "not_dispatched"}}; break;
        case Case::Rejected: proof = {{"kind", "protocol_rejected"}}; break;
        case Case::Unknown: proof = {{"kind", "unknown"}}; break;
    }
    using operation_contract::ExecutionState;
    // The previous state is always Running with an unknown effect. A settlement refused by the
    // contract becomes Unknown through value_or.
    const Json previous = operation_contract::operation_state(context, ExecutionState::Running, EffectOutcome::Unknown);
    const Json next = operation_contract::operation_evidence(context, ExecutionState::Completed, proof);
    return operation_contract::settle_operation(previous, next).value_or(EffectOutcome::Unknown);
}

// Re-reads the receipt inside the transaction and requires it to equal the caller's copy. A
// missing row, a row of another intent or token, or a row no longer sending under the same claim
// gives false, not an error. A row already 'sent' counts as reflecting the receipt only if the
// receipt is accepted with the same provider message id.
Result<bool> project(db::Connection& conn, const Receipt& receipt, bool stale) {
    const Error unavailable = code("smtp_projection_unavailable");
    auto tx = db::Transaction::immediate(conn);
    if (!tx) return unavailable;
    auto stored = load_receipt(conn, receipt.token);
    if (!stored) return Error{stored.error()};
    if (!stored.value() || !(*stored.value() == receipt)) return code("smtp_receipt_inconsistent");
    auto row = read_outbox(conn, receipt.outbox_id);
    if (!row) return Error{row.error()};
    if (!row.value()) return false;
    const OutboxImage& o = *row.value();
    if (o.client_msg_id != receipt.client_msg_id || o.attempt_token != receipt.token) return false;
    if (o.status == "sent") return receipt.smtp_outcome == "accepted" && o.provider_msg_id == receipt.message_id;
    if (o.status != "sending" || o.claimed_at != receipt.started_at) return false;

    using namespace sql_values;
    // Result has no empty state, so s starts as the unavailable error until a branch prepares its
    // statement.
    Result<db::Statement> s = unavailable;
    bool bound = false;
    if (receipt.smtp_outcome == "accepted") {
        auto payload = sent_row_payload(receipt);
        if (!payload) return Error{payload.error()};
        s = conn.prepare(kSentUpdate);
        if (s) {
            auto& st = s.value();
            bound = put(st, 1, receipt.message_id) && put(st, 2, receipt.completed_at) &&
                    put(st, 3, payload.value().first) && put(st, 4, int64_t{payload.value().second}) &&
                    put(st, 5, receipt.outbox_id) && put(st, 6, receipt.client_msg_id) && put(st, 7, receipt.token) &&
                    put(st, 8, receipt.started_at);
        }
    } else if (receipt.smtp_outcome == "unknown") {
        s = conn.prepare(kUnknownUpdate);
        if (s) {
            auto& st = s.value();
            bound = put(st, 1, std::string(kUnconfirmedMessage)) && put(st, 2, receipt.outbox_id) &&
                    put(st, 3, receipt.client_msg_id) && put(st, 4, receipt.token) && put(st, 5, receipt.started_at);
        }
    } else if ((receipt.smtp_outcome == "rejected" || receipt.smtp_outcome == "not_attempted") && receipt.completed_at &&
               stale) {
        s = conn.prepare(kErrorUpdate);
        if (s) {
            auto& st = s.value();
            // A missing failure_kind is stored as "client".
            bound = put(st, 1, receipt.failure_kind.value_or("client")) && put(st, 2, std::string(kRefusedMessage)) &&
                    put(st, 3, receipt.outbox_id) && put(st, 4, receipt.client_msg_id) && put(st, 5, receipt.token) &&
                    put(st, 6, receipt.started_at);
        }
    } else {
        return false;
    }
    if (!s || !bound || !s.value().run()) return unavailable;
    // The row was checked just above, so a count other than 1 means the guarded UPDATE did not
    // match and is reported as inconsistent.
    if (conn.changes() != 1) return code("smtp_projection_inconsistent");
    // Confirms the receipt is unchanged before committing, so the row never reflects a receipt
    // that moved during the update.
    auto again = load_receipt(conn, receipt.token);
    if (!again) return Error{again.error()};
    if (!again.value() || !(*again.value() == receipt)) return code("smtp_projection_inconsistent");
    if (!tx.value().commit()) return unavailable;
    return true;
}

// Reads every candidate row before any UPDATE, and the SELECT statement goes out of scope first.
// Tokens still in flight or present in the ledger under path are skipped, because their receipt
// may yet be written. A row counts as closed only when its UPDATE changed exactly one row.
Result<std::vector<std::string>> project_unreceipted(db::Connection& conn, const fs::path& path) {
    struct Claimed {
        int64_t id;
        std::string client_msg_id;
        std::string token;
    };
    std::vector<Claimed> rows;
    {
        const Error unavailable = code("smtp_receipt_unavailable");
        auto s = conn.prepare(kUnreceiptedSet);
        if (!s) return unavailable;
        for (;;) {
            auto row = s.value().step();
            if (!row) return unavailable;
            if (!row.value()) break;
            Claimed c;
            using namespace sql_values;
            if (!integer(s.value(), 0, c.id) || !text(s.value(), 1, c.client_msg_id) || !text(s.value(), 2, c.token))
                return unavailable;
            rows.push_back(std::move(c));
        }
    }
    std::vector<std::string> closed;
    for (const auto& c : rows) {
        if (in_flight(path, c.token) || ledger_entry(path, c.token)) continue;
        using namespace sql_values;
        auto s = conn.prepare(kUnreceiptedClose);
        if (!s || !put(s.value(), 1, std::string(kUnconfirmedMessage)) || !put(s.value(), 2, c.id) ||
            !put(s.value(), 3, c.client_msg_id) || !put(s.value(), 4, c.token) || !s.value().run())
            return code("smtp_projection_unavailable");
        if (conn.changes() == 1) closed.push_back(c.client_msg_id);
    }
    return closed;
}

// Builds one entry of the failed list: the intent id, the message text and its kind.
Json failed_entry(const std::string& client_msg_id, const std::string& error_kind, std::string_view error) {
    return Json{{"client_msg_id", client_msg_id}, {"error", std::string(error)}, {"error_kind", error_kind}};
}

Json to_json(const ReconcileResult& r) {
    return Json{{"projected", r.projected}, {"flushed", r.flushed}, {"failed", r.failed}};
}

// A school_id that fails bounded_identifier is refused before any file is opened. Every receipt
// the flush writes counts as flushed. It counts as projected only when project returns true, and
// projection errors on this pass are ignored.
Result<ReconcileResult> reconcile_in(const fs::path& app_data, const fs::path& config_dir, const ReconcileRequest& request) {
    if (!bounded_identifier(request.school_id)) return code("smtp_invalid_attempt");
    auto space = open_space_db(app_data, config_dir, request.expected_db_path, request.school_id);
    if (!space) return Error{space.error()};
    db::Connection& conn = space.value().conn;
    const fs::path& path = space.value().path;

    ReconcileResult result;
    for (const Receipt& written : flush_ledger(conn, path, std::nullopt)) {
        ++result.flushed;
        if (auto p = project(conn, written, false); p && p.value()) ++result.projected;
    }

    // The (token, stale) pairs are collected first, so the SELECT is finished before project opens
    // its own transactions.
    std::vector<std::pair<std::string, bool>> open_attempts;
    {
        const Error unavailable = code("smtp_receipt_unavailable");
        auto s = conn.prepare(kReconcileSet);
        if (!s) return unavailable;
        for (;;) {
            auto row = s.value().step();
            if (!row) return unavailable;
            if (!row.value()) break;
            std::string token;
            bool stale = false;
            if (!sql_values::text(s.value(), 0, token) || !sql_values::boolean(s.value(), 1, stale)) return unavailable;
            open_attempts.emplace_back(std::move(token), stale);
        }
    }
    for (const auto& [token, stale] : open_attempts) {
        // Load failures and missing receipts are skipped, not reported.
        if (in_flight(path, token) || ledger_entry(path, token)) continue;
        auto loaded = load_receipt(conn, token);
        if (!loaded || !loaded.value()) continue;
        const Receipt& receipt = *loaded.value();
        auto p = project(conn, receipt, stale);
        if (!p || !p.value()) continue;
        ++result.projected;
        // An accepted projection adds no failed entry. An unknown outcome reports kind "unknown",
        // and a refused or unattempted outcome reports its failure_kind, or "client" if none is
        // set.
        if (receipt.smtp_outcome == "unknown")
            result.failed.push_back(failed_entry(receipt.client_msg_id, "unknown", kUnconfirmedMessage));
        else if (receipt.smtp_outcome != "accepted")
            result.failed.push_back(failed_entry(receipt.client_msg_id, receipt.failure_kind.value_or("client"), kRefusedMessage));
    }

    auto closed = project_unreceipted(conn, path);
    if (!closed) return Error{closed.error()};
    for (const auto& id : closed.value()) {
        ++result.projected;
        result.failed.push_back(failed_entry(id, "unknown", kUnconfirmedMessage));
    }
    // The purge runs last. If it fails, the whole call fails, even though the projections above
    // were already committed.
    if (!conn.exec(kPurge)) return code("smtp_receipt_unavailable");
    return result;
}

}  // namespace vantrel::smtp_client::managed
