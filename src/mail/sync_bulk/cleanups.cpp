/*
 * Builds the three cleanups of `mails` from shared SQL fragments: kPurge or kGeneration picks the
 * rows of one account, server folder and generation, a UID clause may narrow them, and kProtected
 * is always appended last so its "?4" prefix parameter and its outbox guard apply to every delete.
 * UID lists travel through temporary tables that load_uids fills inside the same transaction that
 * reads them. Each public entry point normalises the prefix first, answers 0 early for an empty
 * list or a zero generation, and otherwise runs one transaction under the caller's fence.
 */
#include "mail/sync_bulk/cleanups.hpp"

#include "mail/sync_bulk/sql.hpp"
#include "mail/sync_bulk/view_folder.hpp"
#include "util/text.hpp"

namespace vantrel::sync_bulk {

namespace {

// The rows of the account and server folder that lie where the server has them and that no
// queued operation refers to; ?1 account, ?2 folder, ?4 prefix or NULL.
constexpr std::string_view kProtected =
    "(folder = origin_mailbox OR folder = ?4 || '/' || origin_mailbox) AND internal_id NOT IN (SELECT "
    "mail_internal_id FROM imap_outbox)";

// Ends in "AND " and is only complete with kProtected appended; a row whose stored UIDVALIDITY is
// NULL fails "<> ?3" and is never purged.
constexpr std::string_view kPurge =
    "DELETE FROM mails WHERE provider = 'zimbra' AND origin_account_email = ?1 AND origin_mailbox = ?2 AND "
    "origin_uidvalidity <> ?3 AND ";

// Starts at FROM so the same selection serves both "SELECT COUNT(*) " and "DELETE ", and ends in
// "AND " for the UID clause that follows it.
constexpr std::string_view kGeneration =
    "FROM mails WHERE provider = 'zimbra' AND origin_account_email = ?1 AND origin_mailbox = ?2 AND "
    "origin_uidvalidity = ?3 AND ";

// `table` (a temporary table of the connection, made here and emptied) holding `uids` once each.
Result<Unit> load_uids(db::Connection& conn, std::string_view table, const std::vector<std::string>& uids) {
    // IF NOT EXISTS plus the DELETE let the table outlive one call on the connection and still
    // start empty each time; the name is spliced into the SQL text, so only the fixed table names
    // used in this file are passed here.
    if (auto made = conn.exec(text::fill("CREATE TEMP TABLE IF NOT EXISTS {} (uid TEXT PRIMARY KEY); DELETE FROM {};",
                                         {table, table}));
        !made)
        return made;
    // Prepared once and rerun for each UID; with the primary key, INSERT OR IGNORE makes a
    // repeated UID a no-op, so ["7", "7", "9"] leaves two rows.
    auto insert = conn.prepare(text::fill("INSERT OR IGNORE INTO {} (uid) VALUES (?1)", {table}));
    if (!insert) return Error{insert.error()};
    for (const auto& uid : uids)
        if (auto ran = run_changes(conn, insert.value(), {std::string_view(uid)}); !ran) return Error{ran.error()};
    return Unit{};
}


}  // namespace

Result<int64_t> bulk_purge_stale_uidvalidity_blocking(const std::string& account, const std::string& folder,
                                                      uint32_t current,
                                                      const std::optional<std::string>& view_folder_prefix,
                                                      const Fence& fence) {
    // The prefix is checked before the zero test, so an invalid prefix is an error even when
    // nothing would be purged.
    auto prefix = normalize_view_prefix(view_folder_prefix);
    if (!prefix) return Error{prefix.error()};
    if (current == 0) return int64_t{0};
    return in_transaction(fence, Begin::Immediate, [&](db::Connection& conn) -> Result<int64_t> {
        // Bound as ?1 account, ?2 folder, ?3 current generation, ?4 prefix or NULL; with NULL the
        // prefix comparison in kProtected is never true, so only rows whose folder equals the
        // server folder qualify.
        auto deleted = execute(conn, std::string(kPurge) + std::string(kProtected),
                               {std::string_view(account), std::string_view(folder), int64_t{current},
                                nullable(prefix.value())});
        if (!deleted) return err(labelled("purge stale uidvalidity", deleted.error()));
        return deleted;
    });
}

Result<int64_t> prune_expunged_in_tx(db::Connection& conn, const std::string& account, const std::string& folder,
                                     uint32_t uidvalidity, const std::vector<std::string>& server_uids, bool dry_run,
                                     const std::optional<std::string>& prefix) {
    // Runs inside the caller's transaction, so the temporary table is filled and read under the
    // same lock.
    if (auto loaded = load_uids(conn, "_srv_uids", server_uids); !loaded) return err(labelled("prune", loaded.error()));
    const std::string selection = std::string(kGeneration) +
                                  "origin_uid NOT IN (SELECT uid FROM _srv_uids) AND " + std::string(kProtected);
    const std::initializer_list<SqlValue> values = {std::string_view(account), std::string_view(folder),
                                                    int64_t{uidvalidity}, nullable(prefix)};
    if (dry_run) {
        // A dry run counts exactly the rows the DELETE below would remove, since both use the same
        // selection and values; a missing count reads as 0.
        auto counted = query_integer(conn, "SELECT COUNT(*) " + selection, values);
        if (!counted) return err(labelled("prune", counted.error()));
        return counted.value().value_or(0);
    }
    auto deleted = execute(conn, "DELETE " + selection, values);
    if (!deleted) return err(labelled("prune", deleted.error()));
    return deleted;
}

Result<int64_t> bulk_prune_expunged_blocking(const std::string& account, const std::string& folder,
                                             uint32_t uidvalidity, const std::vector<std::string>& server_uids,
                                             bool dry_run, const std::optional<std::string>& view_folder_prefix,
                                             const Fence& fence) {
    auto prefix = normalize_view_prefix(view_folder_prefix);
    if (!prefix) return Error{prefix.error()};
    // An empty server list answers 0 instead of running the prune, which would otherwise match
    // every row of the generation as expunged.
    if (server_uids.empty() || uidvalidity == 0) return int64_t{0};
    // A dry run only reads `mails`, so a deferred begin avoids taking the write lock; the real
    // prune begins immediate.
    return in_transaction(fence, dry_run ? Begin::Deferred : Begin::Immediate, [&](db::Connection& conn) {
        return prune_expunged_in_tx(conn, account, folder, uidvalidity, server_uids, dry_run, prefix.value());
    });
}

Result<int64_t> bulk_delete_vanished_blocking(const std::string& account, const std::string& folder,
                                              uint32_t uidvalidity, const std::vector<std::string>& vanished_uids,
                                              const std::optional<std::string>& view_folder_prefix,
                                              const Fence& fence) {
    auto prefix = normalize_view_prefix(view_folder_prefix);
    if (!prefix) return Error{prefix.error()};
    // Same guards as the prune; an empty list would delete nothing here anyway, and returning
    // early also skips opening the database.
    if (vanished_uids.empty() || uidvalidity == 0) return int64_t{0};
    return in_transaction(fence, Begin::Immediate, [&](db::Connection& conn) -> Result<int64_t> {
        if (auto loaded = load_uids(conn, "_vanished_uids", vanished_uids); !loaded)
            return err(labelled("delete vanished", loaded.error()));
        auto deleted = execute(conn,
                               "DELETE " + std::string(kGeneration) +
                                   "origin_uid IN (SELECT uid FROM _vanished_uids) AND " + std::string(kProtected),
                               {std::string_view(account), std::string_view(folder), int64_t{uidvalidity},
                                nullable(prefix.value())});
        if (!deleted) return err(labelled("delete vanished", deleted.error()));
        return deleted;
    });
}

}  // namespace vantrel::sync_bulk
