/*
 * Reserves one managed attempt inside a single immediate transaction. When `recorded` finds a
 * receipt for the request, it is handed back as a Replay. Otherwise the request is checked against
 * the mail settings and against any accepted receipt of the row. The pending row is then claimed
 * by a compare-and-set on every column the interface read, and the sealed opening receipt is
 * inserted. Every write is read back, and the scope and intent checks are repeated, before the
 * commit. Any divergence returns a refusal code before `commit` is reached.
 */
#include "mail/smtp_client/managed/reservation.hpp"

#include "config/fault_point.hpp"
#include "mail/smtp_client/managed/outbox.hpp"
#include "mail/smtp_client/managed/projection.hpp"
#include "mail/smtp_client/managed/scope.hpp"
#include "mail/smtp_client/managed/sql_values.hpp"

namespace vantrel::smtp_client::managed {

namespace {

// Claims only when the row still equals the image: status pending and each column the same, with
// IS so that a NULL column matches a NULL binding. ?1 is the current time. The COALESCE makes the
// row due when its next retry time, else its send time, else ?1 itself, is not after ?1; empty
// texts count as absent. For example, a send_at later than ?1 changes zero rows.
constexpr std::string_view kClaim =
    "UPDATE smtp_outbox SET status='sending',claimed_at=?1,attempt_token=?2 WHERE id=?3 AND client_msg_id=?4 AND "
    "status='pending' AND payload=?5 AND retry_count=?6 AND created_at IS ?7 AND send_at IS ?8 AND next_retry_at IS ?9 "
    "AND attempt_token IS ?10 AND COALESCE(NULLIF(next_retry_at,''),NULLIF(send_at,''),?1) <= ?1";
// The outcome column is fixed to 'unknown' here, matching the opening receipt built below; columns
// left out of the list take their table defaults.
constexpr std::string_view kInsert =
    "INSERT INTO smtp_attempt_receipts(token,outbox_id,client_msg_id,school_id,account,request_hash, "
    "message_id,school_account,sent_scope_json,archive_folder,sent_payload,started_at,smtp_outcome,proof_hash) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'unknown',?13)";

// Nothing when no accepted attempt of the row exists; otherwise the refusal code.
std::optional<std::string> intent_refusal(db::Connection& conn, const PendingImage& pending) {
    auto s = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM smtp_attempt_receipts WHERE outbox_id=?1 AND client_msg_id=?2 AND "
        "smtp_outcome='accepted')");
    bool accepted = false;
    // A failed prepare or bind is reported as an unavailable receipt store rather than as no
    // receipt, so a failed lookup refuses instead of letting the attempt through.
    if (!s || !s.value().bind_int64(1, pending.id) || !s.value().bind_text(2, pending.client_msg_id))
        return "smtp_receipt_unavailable";
    auto row = s.value().step();
    // EXISTS yields 0 or 1; a missing row or a non-integer value also counts as unavailable.
    if (!row || !row.value() || !sql_values::boolean(s.value(), 0, accepted)) return "smtp_receipt_unavailable";
    if (accepted) return "smtp_intent_already_accepted";
    return std::nullopt;
}

}  // namespace

// The hash and message_id are written into the receipt as given; payload is the parsed queued
// payload, used only by check_scope.
Departure reserve_departure(db::Connection& conn, const ManagedSendRequest& request, const std::string& hash,
                            const std::string& message_id, const Json& payload) {
    // An immediate transaction takes the write lock at its start, so the reads, the claim and the
    // read-back all see one state; failing to begin is a refusal.
    auto tx = db::Transaction::immediate(conn);
    if (!tx) return Refusal{"smtp_claim_unavailable"};
    auto earlier = recorded(conn, request, hash);
    if (!earlier) return Refusal{earlier.error()};
    if (earlier.value()) return Replay{std::move(*earlier.value())};
    auto school_account = check_scope(conn, request, payload);
    if (!school_account) return Refusal{school_account.error()};
    // A row that already has an accepted attempt is refused even when its image still matches.
    if (auto refusal = intent_refusal(conn, request.pending)) return Refusal{*refusal};
    // The full row is read before the claim so the expected post-image can be derived from it; a
    // missing row counts as a changed claim.
    auto before = read_outbox(conn, request.pending.id);
    if (!before) return Refusal{before.error()};
    if (!before.value()) return Refusal{"smtp_claim_changed"};
    // The time comes from SQLite, so claimed_at, started_at and the due-time test in kClaim share
    // one value.
    auto now = sqlite_now(conn);
    if (!now) return Refusal{now.error()};

    const PendingImage& p = request.pending;
    {
        using namespace sql_values;
        auto s = conn.prepare(kClaim);
        if (!s) return Refusal{"smtp_claim_unavailable"};
        auto& st = s.value();
        const bool bound = put(st, 1, now.value()) && put(st, 2, request.attempt_token) && put(st, 3, p.id) &&
                           put(st, 4, p.client_msg_id) && put(st, 5, p.payload) && put(st, 6, p.retry_count) &&
                           put(st, 7, p.created_at) && put(st, 8, p.send_at) && put(st, 9, p.next_retry_at) &&
                           put(st, 10, p.attempt_token);
        if (!bound || !st.run()) return Refusal{"smtp_claim_unavailable"};
    }
    // Zero changed rows means the row moved on since the interface read it, or it is not yet due.
    if (conn.changes() != 1) return Refusal{"smtp_claim_changed"};
    // The expected post-image is the pre-image with only status, claimed_at and attempt_token
    // changed; any other difference after the write is a refusal.
    OutboxImage expected = *before.value();
    expected.status = "sending";
    expected.claimed_at = now.value();
    expected.attempt_token = request.attempt_token;

    auto scope = encoded_scope(request);
    if (!scope) return Refusal{scope.error()};
    Receipt opening;
    opening.token = request.attempt_token;
    opening.outbox_id = p.id;
    opening.client_msg_id = p.client_msg_id;
    opening.school_id = request.school_id;
    opening.account = request.message.email;
    opening.request_hash = hash;
    opening.message_id = message_id;
    opening.school_account = school_account.value();
    opening.sent_scope_json = scope.value();
    opening.archive_folder = request.message.append_folder;
    opening.sent_payload = request.sent_payload;
    opening.started_at = now.value();
    opening.smtp_outcome = "unknown";
    // Sealing yields the receipt whose proof_hash is bound as ?13; a sealing error stops before
    // the insert.
    auto sealed = Receipt::seal(std::move(opening));
    if (!sealed) return Refusal{sealed.error()};
    const Receipt& r = sealed.value();
    {
        using namespace sql_values;
        auto s = conn.prepare(kInsert);
        if (!s) return Refusal{"smtp_claim_unavailable"};
        auto& st = s.value();
        const bool bound = put(st, 1, r.token) && put(st, 2, r.outbox_id) && put(st, 3, r.client_msg_id) &&
                           put(st, 4, r.school_id) && put(st, 5, r.account) && put(st, 6, r.request_hash) &&
                           put(st, 7, r.message_id) && put(st, 8, int64_t{r.school_account}) &&
                           put(st, 9, r.sent_scope_json) && put(st, 10, r.archive_folder) &&
                           put(st, 11, r.sent_payload) && put(st, 12, r.started_at) && put(st, 13, r.proof_hash);
        if (!bound || !st.run()) return Refusal{"smtp_claim_unavailable"};
    }
    // Any change count other than one row is treated as a changed post-image.
    if (conn.changes() != 1) return Refusal{"smtp_claim_postimage_changed"};

    // Read-back: the row must equal the expected image, and the stored receipt must equal the
    // sealed one.
    auto after = read_outbox(conn, p.id);
    if (!after) return Refusal{after.error()};
    if (!after.value() || !(*after.value() == expected)) return Refusal{"smtp_claim_postimage_changed"};
    auto stored = recorded(conn, request, hash);
    if (!stored) return Refusal{stored.error()};
    if (!stored.value() || !(*stored.value() == r)) return Refusal{"smtp_claim_postimage_changed"};
    // The scope and accepted-intent checks run again after the writes; a school-account flag that
    // differs from the first check is a refusal.
    auto again = check_scope(conn, request, payload);
    if (!again) return Refusal{again.error()};
    if (again.value() != school_account.value()) return Refusal{"smtp_claim_postimage_changed"};
    if (auto refusal = intent_refusal(conn, request.pending)) return Refusal{*refusal};
    // Test hook reached after all writes and checks, just before the commit.
    fault_point::reached("managed_before_commit");
    if (!tx.value().commit()) return Refusal{"smtp_claim_unavailable"};
    return Reserved{std::move(sealed).value()};
}

}  // namespace vantrel::smtp_client::managed
