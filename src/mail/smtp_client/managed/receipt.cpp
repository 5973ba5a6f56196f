/*
 * Stores and checks one attempt receipt per token in smtp_attempt_receipts. proof_input serialises
 * the facts in a fixed key order after a domain tag, and appends a digest of the archive bytes.
 * compute_hash hashes that text, and seal stores the result in proof_hash. coherent checks that
 * the outcome fields agree with each other and that the hash still matches. load_receipt rejects
 * rows that fail either check. write_receipt advances a stored receipt only from the exact version
 * the caller saw, using an UPDATE guarded by the old proof_hash.
 */
#include "mail/smtp_client/managed/receipt.hpp"

#include "db/conn.hpp"
#include "mail/smtp_client/managed/sql_values.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client::managed {

// The CHECK constraints allow archive_outcome and archive_mime only on receipts whose smtp_outcome
// is 'accepted'.
const std::string_view kReceiptsSchema =
    "CREATE TABLE IF NOT EXISTS smtp_attempt_receipts ( token TEXT PRIMARY KEY NOT NULL, outbox_id INTEGER NOT NULL, "
    "client_msg_id TEXT NOT NULL, school_id TEXT NOT NULL, account TEXT NOT NULL, request_hash TEXT NOT NULL, "
    "message_id TEXT NOT NULL, school_account INTEGER NOT NULL, sent_scope_json TEXT, archive_folder TEXT, "
    "sent_payload TEXT NOT NULL, started_at TEXT NOT NULL, completed_at TEXT, smtp_outcome TEXT NOT NULL CHECK "
    "(smtp_outcome IN ('unknown','accepted','rejected','not_attempted')), failure_kind TEXT, archive_outcome TEXT CHECK "
    "(archive_outcome IN ('not_attempted','unknown','accepted','rejected')), archive_target TEXT, archive_mime BLOB, "
    "proof_hash TEXT NOT NULL, CHECK (archive_outcome IS NULL OR smtp_outcome='accepted'), CHECK (archive_mime IS NULL "
    "OR smtp_outcome='accepted') ); CREATE INDEX IF NOT EXISTS idx_smtp_attempt_intent ON "
    "smtp_attempt_receipts(outbox_id,client_msg_id,smtp_outcome);";

// The explicit length of 32 keeps the trailing zero byte. A string_view built from the bare
// literal would stop before it.
const std::string_view kProofTag{"vantrel-smtp-attempt-receipt/v1\0", 32};

namespace {

constexpr std::string_view kUnavailable = "smtp_receipt_unavailable";
constexpr std::string_view kInconsistent = "smtp_receipt_inconsistent";

// The column order must match the indices 0 to 18 used by read_row.
constexpr std::string_view kSelect =
    "SELECT token,outbox_id,client_msg_id,school_id,account,request_hash,message_id,school_account, "
    "sent_scope_json,archive_folder,sent_payload,started_at,completed_at,smtp_outcome,failure_kind, "
    "archive_outcome,archive_target,archive_mime,proof_hash FROM smtp_attempt_receipts WHERE token=?1";

// Only the outcome, archive fields and hash change. Matching ?9 against the previous proof_hash
// makes the write a compare-and-swap: if another writer advanced the row first, no row changes.
constexpr std::string_view kAdvance =
    "UPDATE smtp_attempt_receipts SET completed_at=?1,smtp_outcome=?2,failure_kind=?3,archive_outcome=?4,"
    "archive_target=?5, archive_mime=?6,proof_hash=?7 WHERE token=?8 AND proof_hash=?9";

Error code(std::string_view c) { return err(std::string(c)); }

// An absent value becomes JSON null, so every key appears in the proof text whether or not it is
// set.
OrderedJson nullable(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// Any column that does not read with its expected type makes the whole row unavailable.
Result<Receipt> read_row(db::Statement& s) {
    using namespace sql_values;
    Receipt r;
    bool ok = text(s, 0, r.token) && integer(s, 1, r.outbox_id) && text(s, 2, r.client_msg_id) &&
              text(s, 3, r.school_id) && text(s, 4, r.account) && text(s, 5, r.request_hash) &&
              text(s, 6, r.message_id) && boolean(s, 7, r.school_account) && optional_text(s, 8, r.sent_scope_json) &&
              optional_text(s, 9, r.archive_folder) && text(s, 10, r.sent_payload) && text(s, 11, r.started_at) &&
              optional_text(s, 12, r.completed_at) && text(s, 13, r.smtp_outcome) &&
              optional_text(s, 14, r.failure_kind) && optional_text(s, 15, r.archive_outcome) &&
              optional_text(s, 16, r.archive_target) && optional_bytes(s, 17, r.archive_mime) &&
              text(s, 18, r.proof_hash);
    if (!ok) return code(kUnavailable);
    return r;
}

bool is_archive_outcome(const std::optional<std::string>& o) {
    return o && (*o == "not_attempted" || *o == "unknown" || *o == "accepted" || *o == "rejected");
}

}  // namespace

// OrderedJson keeps insertion order, so the key order here fixes the proof text. proof_hash itself
// is left out, and archive_mime enters only as its raw SHA-256 digest after the JSON. An absent
// mime appends nothing. If dump throws, for example on text it cannot encode, the result is
// unavailable.
Result<std::string> Receipt::proof_input() const {
    OrderedJson facts;
    facts["token"] = token;
    facts["outbox_id"] = outbox_id;
    facts["client_msg_id"] = client_msg_id;
    facts["school_id"] = school_id;
    facts["account"] = account;
    facts["request_hash"] = request_hash;
    facts["message_id"] = message_id;
    facts["school_account"] = school_account;
    facts["sent_scope_json"] = nullable(sent_scope_json);
    facts["archive_folder"] = nullable(archive_folder);
    facts["sent_payload"] = sent_payload;
    facts["started_at"] = started_at;
    facts["completed_at"] = nullable(completed_at);
    facts["smtp_outcome"] = smtp_outcome;
    facts["failure_kind"] = nullable(failure_kind);
    facts["archive_outcome"] = nullable(archive_outcome);
    facts["archive_target"] = nullable(archive_target);
    std::string out(kProofTag);
    try {
        out += facts.dump();
    } catch (const nlohmann::json::exception&) {
        return code(kUnavailable);
    }
    if (archive_mime) out += text::sha256(*archive_mime);
    return out;
}

Result<std::string> Receipt::compute_hash() const {
    auto input = proof_input();
    if (!input) return Error{input.error()};
    // A lower-case hex encoding of a SHA-256 digest, so always 64 characters.
    return text::hex_lower(text::sha256(input.value()));
}

Result<Receipt> Receipt::seal(Receipt receipt) {
    auto hash = receipt.compute_hash();
    if (!hash) return Error{hash.error()};
    receipt.proof_hash = std::move(hash).value();
    return receipt;
}

// An unknown outcome allows no archive fields. A rejected or not_attempted outcome also needs
// completed_at. An accepted outcome needs completed_at, no failure_kind, and one of the four
// archive outcomes.
bool Receipt::coherent() const {
    const bool no_archive = !archive_outcome && !archive_mime && !archive_target;
    if (smtp_outcome == "unknown") {
        if (!no_archive) return false;
    } else if (smtp_outcome == "rejected" || smtp_outcome == "not_attempted") {
        if (!completed_at || !no_archive) return false;
    } else if (smtp_outcome == "accepted") {
        if (!completed_at || failure_kind || !is_archive_outcome(archive_outcome)) return false;
        // With archive_outcome "accepted", any archive_mime fails. With any other archive outcome,
        // archive_mime must be present and non-empty.
        if (*archive_outcome == "accepted" ? archive_mime.has_value() : !archive_mime || archive_mime->empty()) return false;
    } else {
        return false;
    }
    if (started_at.empty()) return false;
    // message_id must be non-empty and must start with '<' and end with '>'.
    if (message_id.empty() || message_id.front() != '<' || message_id.back() != '>') return false;
    auto hash = compute_hash();
    return hash && hash.value() == proof_hash;
}

// The facts fixed when the attempt started must be equal. An uncompleted receipt may only go from
// "unknown" to a completed one. A completed receipt may change only its archive outcome: both must
// be accepted with the same completed_at. Archive "unknown" may become any of the four values,
// "not_attempted" may only become "unknown", and "accepted" or "rejected" never change.
bool monotone(const Receipt& p, const Receipt& n) {
    const bool same_facts = p.token == n.token && p.outbox_id == n.outbox_id && p.client_msg_id == n.client_msg_id &&
                            p.school_id == n.school_id && p.account == n.account && p.request_hash == n.request_hash &&
                            p.message_id == n.message_id && p.school_account == n.school_account &&
                            p.sent_scope_json == n.sent_scope_json && p.archive_folder == n.archive_folder &&
                            p.sent_payload == n.sent_payload && p.started_at == n.started_at;
    if (!same_facts) return false;
    if (!p.completed_at) return p.smtp_outcome == "unknown" && n.completed_at.has_value();
    if (p.smtp_outcome != "accepted" || n.smtp_outcome != "accepted") return false;
    if (n.completed_at != p.completed_at || !p.archive_outcome || !n.archive_outcome) return false;
    const std::string& from = *p.archive_outcome;
    const std::string& to = *n.archive_outcome;
    if (from == "unknown") return to == "unknown" || to == "not_attempted" || to == "accepted" || to == "rejected";
    if (from == "not_attempted") return to == "unknown";
    return false;
}

Result<Unit> ensure_schema(db::Connection& conn) {
    const Error missing = code("smtp_schema_missing");
    auto check = conn.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('smtp_outbox') WHERE name='attempt_token')");
    if (!check) return missing;
    auto row = check.value().step();
    bool present = false;
    if (!row || !row.value() || !sql_values::boolean(check.value(), 0, present) || !present) return missing;
    check.value().reset();
    if (!conn.exec(kReceiptsSchema)) return missing;
    return Unit{};
}

// A row whose token differs from the one asked for, or that fails coherent (for example, a row
// edited so its hash no longer matches), is reported as inconsistent instead of being returned.
Result<std::optional<Receipt>> load_receipt(db::Connection& conn, std::string_view token) {
    auto s = conn.prepare(kSelect);
    if (!s || !s.value().bind_text(1, token)) return code(kUnavailable);
    auto row = s.value().step();
    if (!row) return code(kUnavailable);
    if (!row.value()) return std::optional<Receipt>{};
    auto receipt = read_row(s.value());
    if (!receipt) return Error{receipt.error()};
    if (receipt.value().token != token || !receipt.value().coherent()) return code(kInconsistent);
    return std::optional<Receipt>{std::move(receipt).value()};
}

// write_receipt never inserts, so a missing receipt is unavailable. If the stored receipt already
// equals next, the call succeeds without writing, so a replayed advance is harmless.
Result<Unit> write_receipt(db::Connection& conn, const Receipt& previous, const Receipt& next) {
    auto tx = db::Transaction::immediate(conn);
    if (!tx) return code(kUnavailable);
    auto stored = load_receipt(conn, next.token);
    if (!stored) return Error{stored.error()};
    if (!stored.value()) return code(kUnavailable);
    if (*stored.value() == next) return Unit{};
    if (!(*stored.value() == previous) || !next.coherent() || !monotone(previous, next)) return code(kInconsistent);
    {
        using namespace sql_values;
        auto s = conn.prepare(kAdvance);
        if (!s) return code(kUnavailable);
        auto& st = s.value();
        const bool bound = put(st, 1, next.completed_at) && put(st, 2, next.smtp_outcome) &&
                           put(st, 3, next.failure_kind) && put(st, 4, next.archive_outcome) &&
                           put(st, 5, next.archive_target) && bind_bytes(st, 6, next.archive_mime) &&
                           put(st, 7, next.proof_hash) && put(st, 8, next.token) && put(st, 9, previous.proof_hash);
        if (!bound || !st.run()) return code(kUnavailable);
    }
    // After the checks above, a count other than 1 means the hash guard lost a race.
    if (conn.changes() != 1) return code(kInconsistent);
    // Re-reading confirms the stored row is exactly next before committing.
    auto again = load_receipt(conn, next.token);
    if (!again) return Error{again.error()};
    if (!again.value() || !(*again.value() == next)) return code(kInconsistent);
    if (!tx.value().commit()) return code(kUnavailable);
    return Unit{};
}

// receipt_committed is true only when the receipt is completed and the caller says it committed.
// reserved is always set, and outbox_projected keeps its default.
ManagedSendResult from_receipt(const ManagedSendRequest& request, const Receipt& receipt, bool committed) {
    ManagedSendResult r;
    r.attempt_token = request.attempt_token;
    r.smtp_outcome = receipt.smtp_outcome;
    r.message_id = receipt.message_id;
    r.archive_outcome = receipt.archive_outcome;
    r.error_kind = receipt.failure_kind;
    r.reserved = true;
    r.receipt_committed = receipt.completed_at.has_value() && committed;
    return r;
}

}  // namespace vantrel::smtp_client::managed
