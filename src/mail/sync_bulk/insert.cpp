/*
 * Merges one batch of fetched mails into the store of one account. It first reads every stored row
 * of the account into a snapshot keyed by server folder and identity key, then, inside one write
 * transaction with every statement prepared once, either runs the needed updates on the matching
 * known row or inserts a new one. The answer gathers the fetched UIDs per folder, the keys and
 * count of rows actually inserted, and the rows whose marks changed. The snapshot is read before
 * the transaction begins, so each decision rests on the state seen at that moment.
 */
#include "mail/sync_bulk/insert.hpp"

#include <cstdio>
#include <limits>
#include <unordered_map>

#include "mail/sync_bulk/sql.hpp"
#include "mail/sync_bulk/view_folder.hpp"
#include "util/text.hpp"

namespace vantrel::sync_bulk {

namespace {

// Columns 7 and 8 are computed flags: 1 when cc_json is NULL, and 1 when headers_json is NULL or
// lacks the quoted unsubscribe key, i.e. the headers can still be backfilled.
constexpr std::string_view kSnapshot =
    "SELECT internal_id, origin_mailbox, origin_message_id, origin_uidvalidity, origin_uid, is_unread, flagged, "
    "(cc_json IS NULL), headers_json IS NULL OR headers_json NOT LIKE '%\"List-Unsubscribe\"%' "
    "FROM mails WHERE provider = 'zimbra' AND origin_account_email = ?1";

constexpr std::string_view kRefreshPlacement =
    "UPDATE mails SET origin_uid = ?1, origin_uidvalidity = ?2, updated_at = datetime('now') WHERE internal_id = ?3";
// Only rewrites a received_at that still equals the sender date, compared as Julian days so two
// spellings of one instant match, and only while the row's server folder is the fetched one; a
// date already corrected is left alone.
constexpr std::string_view kRepairReceived =
    "UPDATE mails SET received_at = ?1, updated_at = datetime('now') WHERE internal_id = ?2 AND origin_mailbox = ?3 "
    "AND julianday(received_at) = julianday(?4)";
// Fills cc_json only while it is still NULL and leaves updated_at unchanged.
constexpr std::string_view kBackfillCc = "UPDATE mails SET cc_json = ?1 WHERE internal_id = ?2 AND cc_json IS NULL";
// Overwrites unconditionally; update_known decides when it may run.
constexpr std::string_view kBackfillHeaders =
    "UPDATE mails SET headers_json = ?1, updated_at = datetime('now') WHERE internal_id = ?2";
constexpr std::string_view kUpdateFlags =
    "UPDATE mails SET is_unread = ?1, flagged = ?2, updated_at = datetime('now') WHERE internal_id = ?3 AND NOT EXISTS "
    "( SELECT 1 FROM imap_outbox o WHERE o.mail_internal_id = mails.internal_id AND o.action = 'flag' AND o.status "
    "IN ('pending','error') )";
// Body columns start NULL. OR IGNORE turns a clash with a uniqueness constraint into zero changes,
// which the caller reads as "not new".
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO mails (provider, origin_account_email, origin_mailbox, origin_uid, origin_uidvalidity, "
    "origin_message_id, identity_key, folder, is_unread, flagged, from_name, from_email, to_json, cc_json, subject, "
    "received_at, body_text, body_html, headers_json, state) VALUES ('zimbra', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15, NULL, NULL, ?16, ?17)";

// How a stored header record names the unsubscribe header.
constexpr std::string_view kUnsubscribeKey = "\"List-Unsubscribe\"";

// One stored row as the snapshot keeps it, compared with a fetched mail to choose which updates to
// run.
struct ExistingRow {
    int64_t internal_id = 0;
    std::string origin_uid;
    // Empty when the column is NULL; range-checked to 32 bits when read.
    std::optional<uint32_t> origin_uidvalidity;
    int64_t is_unread = 0;
    int64_t flagged = 0;
    bool cc_missing = false;
    bool headers_to_backfill = false;
};

using Snapshot = std::unordered_map<std::string, ExistingRow>;

// (server folder, identity key) as one unambiguous text.
std::string snapshot_key(std::string_view mailbox, std::string_view key) {
    // The length prefix keeps apart pairs that plain concatenation would merge: ("ab", "c") gives
    // "2:abc" and ("a", "bc") gives "1:abc".
    std::string out = std::to_string(mailbox.size());
    out += ':';
    out += mailbox;
    out += key;
    return out;
}

// One row of the snapshot, or why it cannot be read.
Result<std::pair<std::string, ExistingRow>> read_snapshot_row(const db::Statement& s) {
    // Any mismatch answers an error naming the column so the caller can skip the row; only columns
    // 2 and 3 may be NULL, the checked others must have their exact type.
    auto wrong_type = [](const char* column) { return err(text::fill("colonne {} de type inattendu", {column})); };
    if (s.column_type(1) != SQLITE_TEXT) return wrong_type("origin_mailbox");
    if (s.column_type(2) != SQLITE_TEXT && s.column_type(2) != SQLITE_NULL) return wrong_type("origin_message_id");
    if (s.column_type(4) != SQLITE_TEXT) return wrong_type("origin_uid");
    if (s.column_type(5) != SQLITE_INTEGER) return wrong_type("is_unread");
    if (s.column_type(6) != SQLITE_INTEGER) return wrong_type("flagged");
    ExistingRow row;
    row.internal_id = s.column_int64(0);
    if (s.column_type(3) != SQLITE_NULL) {
        if (s.column_type(3) != SQLITE_INTEGER) return wrong_type("origin_uidvalidity");
        const int64_t v = s.column_int64(3);
        // A value outside 0 to 4294967295 does not fit uint32_t, so the row is rejected rather
        // than truncated.
        if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
            return err(text::fill("origin_uidvalidity {} hors des entiers 32 bits non signés", {std::to_string(v)}));
        row.origin_uidvalidity = static_cast<uint32_t>(v);
    }
    row.origin_uid = std::string(s.column_text(4));
    row.is_unread = s.column_int64(5);
    row.flagged = s.column_int64(6);
    row.cc_missing = s.column_int64(7) != 0;
    row.headers_to_backfill = s.column_int64(8) != 0;
    const std::optional<std::string_view> message_id =
        s.column_type(2) == SQLITE_NULL ? std::nullopt : std::optional<std::string_view>(s.column_text(2));
    const std::string uidvalidity = row.origin_uidvalidity ? std::to_string(*row.origin_uidvalidity) : std::string();
    // Built with the same snapshot_key and identity_key_for calls as the lookup in
    // sync_mails_with_conn, with the generation as decimal text in both, so a stored row and its
    // fetched copy land on the same key.
    std::string key = snapshot_key(s.column_text(1), identity_key_for(message_id, uidvalidity, row.origin_uid));
    return std::make_pair(std::move(key), std::move(row));
}

// Every stored row of the account. A row that cannot be read is left out and said on standard
// error: its envelope then meets the uniqueness of the server identity and is skipped, so one
// damaged row does not hold up the account's synchronisation.
Result<Snapshot> read_snapshot(db::Connection& conn, const std::string& account) {
    auto stmt = conn.prepare(kSnapshot);
    if (!stmt) return err(labelled("prepare select", stmt.error()));
    db::Statement& s = stmt.value();
    if (auto bound = bind_values(s, {std::string_view(account)}); !bound)
        return err(labelled("query existing", bound.error()));
    Snapshot snapshot;
    for (;;) {
        auto more = s.step();
        if (!more) return err(labelled("query existing", more.error()));
        // step answers false once the rows run out, which ends the read with the snapshot as
        // built.
        if (!more.value()) return snapshot;
        auto row = read_snapshot_row(s);
        if (!row) {
            // The id is read from column 0 directly because the row as a whole failed to parse.
            std::fprintf(stderr, "[sync_bulk] internal_id=%lld: ligne ignorée (%s)\n",
                         static_cast<long long>(s.column_int64(0)), row.error().c_str());
            continue;
        }
        // Two rows with the same key leave the one read later in the snapshot.
        snapshot.insert_or_assign(std::move(row.value().first), std::move(row.value().second));
    }
}

struct Statements {
    db::Statement refresh, repair, cc, headers, flags, insert;
};

// Each statement is prepared once per sync and reused for every mail; a failure is labelled with
// the statement it came from.
Result<Statements> prepare_all(db::Connection& conn) {
    Statements out;
    struct Item {
        db::Statement* target;
        std::string_view sql;
        std::string_view label;
    } items[] = {{&out.refresh, kRefreshPlacement, "refresh placement"},
                 {&out.repair, kRepairReceived, "repair received_at"},
                 {&out.cc, kBackfillCc, "backfill cc_json"},
                 {&out.headers, kBackfillHeaders, "backfill headers_json"},
                 {&out.flags, kUpdateFlags, "update flags"},
                 {&out.insert, kInsert, "insert"}};
    for (auto& item : items) {
        auto stmt = conn.prepare(item.sql);
        if (!stmt) return err(labelled(item.label, stmt.error()));
        *item.target = std::move(stmt).value();
    }
    return out;
}

// The steps of a known row whose conditions hold, in order. Answers the rows whose marks changed.
Result<int64_t> update_known(db::Connection& conn, Statements& st, const ExistingRow& row, const FetchedMailLite& m,
                             const std::string& uid) {
    const int64_t id = row.internal_id;
    // Compared as text and as optional: a stored NULL generation differs from any fetched value,
    // so such a row always has its placement rewritten.
    if (row.origin_uid != uid || row.origin_uidvalidity != m.uidvalidity) {
        auto r = run_changes(conn, st.refresh, {std::string_view(uid), int64_t{m.uidvalidity}, id});
        if (!r) return err(labelled("refresh placement", r.error()));
    }
    // Runs only when the fetched mail carries a sender date; kRepairReceived itself checks that
    // the stored date still equals it.
    if (m.sender_date_after_receipt) {
        auto r = run_changes(conn, st.repair,
                             {std::string_view(m.received_at), id, std::string_view(m.folder),
                              std::string_view(*m.sender_date_after_receipt)});
        if (!r) return err(labelled("repair received_at", r.error()));
    }
    if (row.cc_missing) {
        auto r = run_changes(conn, st.cc, {std::string_view(m.cc_json), id});
        if (!r) return err(labelled("backfill cc_json", r.error()));
    }
    // Headers are only replaced by ones carrying the unsubscribe key, so a row stays a candidate
    // until a fetch brings such headers.
    if (row.headers_to_backfill && m.headers_json.find(kUnsubscribeKey) != std::string::npos) {
        auto r = run_changes(conn, st.headers, {std::string_view(m.headers_json), id});
        if (!r) return err(labelled("backfill headers_json", r.error()));
    }
    // Compared with the snapshot; the answer is the rows actually changed, 0 when a queued flag
    // operation blocks the update.
    if (row.is_unread != int64_t{m.is_unread} || row.flagged != int64_t{m.flagged}) {
        auto r = run_changes(conn, st.flags, {int64_t{m.is_unread}, int64_t{m.flagged}, id});
        if (!r) return err(labelled("update flags", r.error()));
        return r.value();
    }
    return int64_t{0};
}

}  // namespace

std::string state_for(const std::optional<std::string>& default_state) {
    if (default_state && (*default_state == "done" || *default_state == "doing" || *default_state == "none"))
        return *default_state;
    return "todo";
}

Result<BulkSyncResult> sync_mails_with_conn(StoreDb& db, const std::string& account,
                                            const std::vector<FetchedMailLite>& mails, const std::string& state,
                                            const std::optional<std::string>& prefix) {
    db::Connection& conn = db.conn();
    auto snapshot = read_snapshot(conn, account);
    if (!snapshot) return Error{snapshot.error()};

    BulkSyncResult result;
    // Folders keep the order in which they first appear, and each takes its generation from its
    // first mail: mails (INBOX, 1), (Sent, 2), (INBOX, 3) give [INBOX: 1, 3], [Sent: 2]. Every
    // fetched UID is listed, known or not.
    std::unordered_map<std::string, size_t> folder_index;
    for (const auto& m : mails) {
        auto [at, fresh] = folder_index.try_emplace(m.folder, result.fetched_uids_by_folder.size());
        if (fresh) result.fetched_uids_by_folder.push_back({m.folder, FolderUidSet{m.uidvalidity, {}}});
        result.fetched_uids_by_folder[at->second].second.uids.push_back(std::to_string(m.uid));
    }

    // Begun after the snapshot and before preparing, so every write below belongs to this one
    // transaction.
    auto tx = begin_write_tx(conn);
    if (!tx) return Error{tx.error()};
    auto st = prepare_all(conn);
    if (!st) return Error{st.error()};
    for (const auto& m : mails) {
        const std::string uid = std::to_string(m.uid), uidvalidity = std::to_string(m.uidvalidity);
        const std::optional<std::string_view> message_id =
            m.message_id ? std::optional<std::string_view>(*m.message_id) : std::nullopt;
        const std::string key = identity_key_for(message_id, uidvalidity, uid);
        // The key uses the fetched server folder, as the snapshot key uses origin_mailbox, so a
        // row moved locally is still found under its server folder.
        auto known = snapshot.value().find(snapshot_key(m.folder, key));
        if (known != snapshot.value().end()) {
            auto marks = update_known(conn, st.value(), known->second, m, uid);
            if (!marks) return Error{marks.error()};
            result.flags_updated += static_cast<uint64_t>(marks.value());
            continue;
        }
        // The view folder only sets the folder of new rows; known rows keep theirs.
        const std::string view = view_folder_of(prefix, m.folder);
        auto inserted = run_changes(
            conn, st.value().insert,
            {std::string_view(account), std::string_view(m.folder), std::string_view(uid), int64_t{m.uidvalidity},
             nullable(m.message_id), std::string_view(key), std::string_view(view), int64_t{m.is_unread},
             int64_t{m.flagged}, nullable(m.from_name), nullable(m.from_email), std::string_view(m.to_json),
             std::string_view(m.cc_json), nullable(m.subject), std::string_view(m.received_at),
             std::string_view(m.headers_json), std::string_view(state)});
        if (!inserted) return err(labelled("insert", inserted.error()));
        // Only rows actually inserted count as new; e.g. UID 42 of INBOX at generation 7 yields
        // the key "INBOX|7|42".
        if (inserted.value() == 1) {
            result.new_mail_keys.push_back(text::fill("{}|{}|{}", {m.folder, uidvalidity, uid}));
            ++result.new_count;
        }
    }
    // Nothing is committed until every mail has gone through; any earlier error returns before
    // this line.
    if (auto done = db.commit(tx.value()); !done) return Error{done.error()};
    return result;
}

Result<BulkSyncResult> bulk_sync_mails_blocking(const std::string& account, const std::vector<FetchedMailLite>& mails,
                                                const std::optional<std::string>& default_state,
                                                const std::optional<std::string>& view_folder_prefix,
                                                const Fence& fence) {
    // Unlike the cleanups, an empty batch still opens the database, reads the snapshot and commits
    // an empty transaction.
    const std::string state = state_for(default_state);
    auto db = StoreDb::open(fence);
    if (!db) return Error{db.error()};
    // Normalised only after the database is open, so an invalid prefix is reported after the open.
    auto prefix = normalize_view_prefix(view_folder_prefix);
    if (!prefix) return Error{prefix.error()};
    return sync_mails_with_conn(db.value(), account, mails, state, prefix.value());
}

}  // namespace vantrel::sync_bulk
