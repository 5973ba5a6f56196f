/*
 * Collapses duplicate rows inside one write transaction: kReset and kConfirm load the confirmed
 * generations into a temporary table, kPlan writes `_dedup_plan` pairing each dead row with its
 * survivor, kCarryMove hands a dead row's local move to a survivor that has none, the children of
 * dead rows are repointed, and kDeleteDead removes the dead rows. Both temporary tables are
 * dropped only after the delete succeeds. plan_duplicates_in_tx stops after the plan and leaves
 * both tables in place.
 */
#include "mail/sync_bulk/dedup.hpp"

#include "commands/migration_mails_identity.hpp"
#include "mail/sync_bulk/sql.hpp"
#include "mail/sync_bulk/view_folder.hpp"

namespace vantrel::sync_bulk {

namespace {

// Drops both tables first, so leftovers from an earlier run on the connection, including the plan
// that plan_duplicates_in_tx leaves in place, never leak into this one.
constexpr std::string_view kReset =
    "DROP TABLE IF EXISTS _dedup_plan; DROP TABLE IF EXISTS _dedup_confirmed_generations; CREATE TEMP TABLE "
    "_dedup_confirmed_generations ( account_email TEXT NOT NULL, mailbox TEXT NOT NULL, uidvalidity INTEGER NOT "
    "NULL, PRIMARY KEY (account_email, mailbox) );";

// With the (account, mailbox) primary key, OR REPLACE keeps the last generation given for a
// repeated pair: confirmations (a, INBOX, 5) then (a, INBOX, 7) store 7.
constexpr std::string_view kConfirm =
    "INSERT OR REPLACE INTO _dedup_confirmed_generations (account_email, mailbox, uidvalidity) VALUES (?1, ?2, ?3)";

// The plan: every row to delete with its group's survivor. Rows are ranked within their group
// by two windows; the survivor and the count of UIDVALIDITY values among the group's best rows
// are then read from windows over the same group instead of from joins back onto the ranked
// rows, so that the whole database is planned in a few sorts and no pairing of rows. Rows
// without an account or a server folder belong to no group and are left out from the start.
constexpr std::string_view kPlan =
    "CREATE TEMP TABLE _dedup_plan AS WITH scored AS ( SELECT internal_id, origin_account_email, origin_mailbox, "
    "origin_message_id, origin_uidvalidity, origin_uid, folder, ( (body_text IS NOT NULL AND TRIM(body_text) <> "
    "'') OR (body_html IS NOT NULL AND TRIM(body_html) <> '') OR EXISTS (SELECT 1 FROM attachments a WHERE "
    "a.mail_id = mails.internal_id) ) AS has_content, (EXISTS (SELECT 1 FROM imap_outbox o WHERE "
    "o.mail_internal_id = mails.internal_id)) AS has_outbox, (folder <> origin_mailbox AND (?1 IS NULL OR folder "
    "<> ?1 || '/' || origin_mailbox)) AS moved_locally FROM mails WHERE provider = 'zimbra' AND "
    "origin_account_email IS NOT NULL AND origin_mailbox IS NOT NULL AND origin_message_id IS NOT NULL AND "
    "TRIM(origin_message_id) <> '' ), joined AS ( SELECT scored.*, g.uidvalidity AS confirmed_uidvalidity, "
    "(g.account_email IS NOT NULL) AS confirmed_available FROM scored LEFT JOIN _dedup_confirmed_generations g ON "
    "g.account_email = scored.origin_account_email AND g.mailbox = scored.origin_mailbox ), ranked AS ( SELECT "
    "joined.*, RANK() OVER wnc AS nc_rank, ROW_NUMBER() OVER wfull AS full_rank FROM joined WINDOW wnc AS ( "
    "PARTITION BY origin_account_email, origin_message_id, origin_mailbox ORDER BY has_content DESC, has_outbox "
    "DESC, moved_locally DESC ), wfull AS ( PARTITION BY origin_account_email, origin_message_id, origin_mailbox "
    "ORDER BY has_content DESC, has_outbox DESC, moved_locally DESC, (confirmed_available AND origin_uidvalidity "
    "= confirmed_uidvalidity) DESC, origin_uidvalidity DESC, CAST(origin_uid AS INTEGER) DESC, internal_id DESC ) "
    "), tiered AS ( SELECT ranked.*, ROW_NUMBER() OVER ( PARTITION BY origin_account_email, origin_message_id, "
    "origin_mailbox, nc_rank, origin_uidvalidity ) AS uidvalidity_seen FROM ranked ), final_rows AS ( SELECT "
    "tiered.*, CAST(MAX(CASE WHEN full_rank = 1 THEN internal_id END) OVER cohort AS INTEGER) AS survivor_id, "
    "SUM(nc_rank = 1 AND origin_uidvalidity IS NOT NULL AND uidvalidity_seen = 1) OVER cohort AS "
    "distinct_uidvalidity_in_cohort FROM tiered WINDOW cohort AS ( PARTITION BY origin_account_email, "
    "origin_message_id, origin_mailbox ) ) SELECT internal_id AS dead_id, survivor_id, folder AS dead_folder, "
    "moved_locally AS dead_moved_locally FROM final_rows WHERE nc_rank > 1 OR ( nc_rank = 1 AND full_rank > 1 AND "
    "(distinct_uidvalidity_in_cohort <= 1 OR confirmed_available) )";

// Only survivors that are not themselves moved locally and that have a moved dead row change; they
// take the folder of the moved dead row with the lowest dead_id. Example: survivor 10 has content
// and sits in its server folder, dead rows 11 and 12 have none and were moved to X and Y; row 10
// gets X.
constexpr std::string_view kCarryMove =
    "UPDATE mails SET folder = ( SELECT p.dead_folder FROM _dedup_plan p WHERE p.survivor_id = mails.internal_id AND "
    "p.dead_moved_locally = 1 ORDER BY p.dead_id ASC LIMIT 1 ) WHERE internal_id IN (SELECT survivor_id FROM "
    "_dedup_plan) AND NOT (folder <> origin_mailbox AND (?1 IS NULL OR folder <> ?1 || '/' || origin_mailbox)) AND "
    "EXISTS (SELECT 1 FROM _dedup_plan p2 WHERE p2.survivor_id = mails.internal_id AND p2.dead_moved_locally = 1)";

// Runs last among the changes to `mails`, after the children were repointed while the dead rows
// still existed.
constexpr std::string_view kDeleteDead = "DELETE FROM mails WHERE internal_id IN (SELECT dead_id FROM _dedup_plan)";
// Not reached when the delete fails; kReset's DROP IF EXISTS clears such leftovers on the next
// run.
constexpr std::string_view kDrop = "DROP TABLE _dedup_plan; DROP TABLE _dedup_confirmed_generations;";

}  // namespace

Result<Unit> plan_duplicates_in_tx(db::Connection& conn, const std::optional<std::string>& prefix,
                                   const std::vector<ConfirmedGeneration>& confirmed) {
    // The reset must come first: kConfirm inserts into the table it creates, and kPlan joins that
    // table.
    if (auto reset = conn.exec(kReset); !reset) return Error{reset.error()};
    auto confirm = conn.prepare(kConfirm);
    if (!confirm) return Error{confirm.error()};
    for (const auto& g : confirmed) {
        auto ran = run_changes(conn, confirm.value(),
                               {std::string_view(g.account_email), std::string_view(g.mailbox), int64_t{g.uidvalidity}});
        if (!ran) return Error{ran.error()};
    }
    // Within each group of account, Message-ID and server folder, a row losing on content, outbox
    // or local move (nc_rank > 1) is always dead; rows tied on those lose to the full_rank winner
    // only when their non-null generations number at most one or the group's generation is
    // confirmed. Example: three bare rows at UIDVALIDITY 5, 5, 7 with none confirmed are all kept;
    // with 5 confirmed, the row at 5 with the larger UID survives and the other two die. The
    // survivor is never listed, as full_rank 1 implies nc_rank 1.
    if (auto plan = execute(conn, kPlan, {nullable(prefix)}); !plan) return Error{plan.error()};
    return Unit{};
}

namespace {

Result<int64_t> dedup_steps(db::Connection& conn, const std::optional<std::string>& prefix,
                            const std::vector<ConfirmedGeneration>& confirmed) {
    if (auto plan = plan_duplicates_in_tx(conn, prefix, confirmed); !plan) return Error{plan.error()};
    // Binds the prefix again as ?1 because kCarryMove recomputes from the current row whether the
    // survivor is itself moved locally.
    if (auto carried = execute(conn, kCarryMove, {nullable(prefix)}); !carried) return Error{carried.error()};
    // Runs while the dead rows still exist and `_dedup_plan` is still present, since it is given
    // the plan table by name.
    if (auto moved = migration_mails_identity::repoint_mail_children_in_tx(conn, "_dedup_plan"); !moved)
        return Error{moved.error()};
    auto deleted = execute(conn, kDeleteDead, {});
    // Returned as it is; every failure of these steps is labelled once by
    // dedup_stale_mail_duplicates_in_tx.
    if (!deleted) return deleted;
    if (auto dropped = conn.exec(kDrop); !dropped) return Error{dropped.error()};
    // The answer is the number of dead rows deleted; carried moves and repointed children are not
    // counted.
    return deleted;
}

}  // namespace

Result<int64_t> dedup_stale_mail_duplicates_in_tx(db::Connection& conn, const std::optional<std::string>& prefix,
                                                  const std::vector<ConfirmedGeneration>& confirmed) {
    auto deleted = dedup_steps(conn, prefix, confirmed);
    if (!deleted) return err(labelled("dedup stale mail duplicates", deleted.error()));
    return deleted;
}

Result<int64_t> bulk_dedup_stale_mail_duplicates_blocking(const std::optional<std::string>& view_folder_prefix,
                                                          const std::vector<ConfirmedGeneration>& confirmed,
                                                          const Fence& fence) {
    auto prefix = normalize_view_prefix(view_folder_prefix);
    if (!prefix) return Error{prefix.error()};
    // Runs even with an empty confirmation list; only the prefix check can end the call before the
    // transaction.
    return in_transaction(fence, Begin::Immediate, [&](db::Connection& conn) {
        return dedup_stale_mail_duplicates_in_tx(conn, prefix.value(), confirmed);
    });
}

}  // namespace vantrel::sync_bulk
