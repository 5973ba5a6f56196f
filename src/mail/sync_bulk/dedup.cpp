#include "mail/sync_bulk/dedup.hpp"

#include "commands/migration_mails_identity.hpp"
#include "mail/sync_bulk/sql.hpp"
#include "mail/sync_bulk/view_folder.hpp"

namespace vantrel::sync_bulk {

namespace {

constexpr std::string_view kReset =
    "DROP TABLE IF EXISTS _dedup_plan; DROP TABLE IF EXISTS _dedup_confirmed_generations; CREATE TEMP TABLE "
    "_dedup_confirmed_generations ( account_email TEXT NOT NULL, mailbox TEXT NOT NULL, uidvalidity INTEGER NOT "
    "NULL, PRIMARY KEY (account_email, mailbox) );";

constexpr std::string_view kConfirm =
    "INSERT OR REPLACE INTO _dedup_confirmed_generations (account_email, mailbox, uidvalidity) VALUES (?1, ?2, ?3)";

constexpr std::string_view kPlan =
    "CREATE TEMP TABLE _dedup_plan AS WITH scored AS ( SELECT internal_id, origin_account_email, origin_mailbox, "
    "origin_message_id, origin_uidvalidity, origin_uid, folder, ( (body_text IS NOT NULL AND TRIM(body_text) <> '') "
    "OR (body_html IS NOT NULL AND TRIM(body_html) <> '') OR EXISTS (SELECT 1 FROM attachments a WHERE a.mail_id = "
    "mails.internal_id) ) AS has_content, (EXISTS (SELECT 1 FROM imap_outbox o WHERE o.mail_internal_id = "
    "mails.internal_id)) AS has_outbox, (folder <> origin_mailbox AND (?1 IS NULL OR folder <> ?1 || '/' || "
    "origin_mailbox)) AS moved_locally FROM mails WHERE provider = 'zimbra' AND origin_message_id IS NOT NULL AND "
    "TRIM(origin_message_id) <> '' ), joined AS ( SELECT scored.*, g.uidvalidity AS confirmed_uidvalidity, "
    "(g.account_email IS NOT NULL) AS confirmed_available FROM scored LEFT JOIN _dedup_confirmed_generations g ON "
    "g.account_email = scored.origin_account_email AND g.mailbox = scored.origin_mailbox ), ranked AS ( SELECT "
    "joined.*, RANK() OVER wnc AS nc_rank, ROW_NUMBER() OVER wfull AS full_rank FROM joined WINDOW wnc AS ( "
    "PARTITION BY origin_account_email, origin_message_id, origin_mailbox ORDER BY has_content DESC, has_outbox "
    "DESC, moved_locally DESC ), wfull AS ( PARTITION BY origin_account_email, origin_message_id, origin_mailbox "
    "ORDER BY has_content DESC, has_outbox DESC, moved_locally DESC, (confirmed_available AND origin_uidvalidity = "
    "confirmed_uidvalidity) DESC, origin_uidvalidity DESC, CAST(origin_uid AS INTEGER) DESC, internal_id DESC ) ), "
    "cohort_stats AS ( SELECT origin_account_email, origin_message_id, origin_mailbox, COUNT(DISTINCT "
    "origin_uidvalidity) AS distinct_uidvalidity_in_cohort FROM ranked WHERE nc_rank = 1 GROUP BY "
    "origin_account_email, origin_message_id, origin_mailbox ), final_rows AS ( SELECT r.*, "
    "cs.distinct_uidvalidity_in_cohort FROM ranked r JOIN cohort_stats cs USING (origin_account_email, "
    "origin_message_id, origin_mailbox) ), survivors AS ( SELECT origin_account_email, origin_message_id, "
    "origin_mailbox, internal_id AS survivor_id FROM final_rows WHERE full_rank = 1 ) SELECT f.internal_id AS "
    "dead_id, s.survivor_id, f.folder AS dead_folder, f.moved_locally AS dead_moved_locally FROM final_rows f JOIN "
    "survivors s USING (origin_account_email, origin_message_id, origin_mailbox) WHERE f.nc_rank > 1 OR ( f.nc_rank "
    "= 1 AND f.full_rank > 1 AND (f.distinct_uidvalidity_in_cohort <= 1 OR f.confirmed_available) )";

constexpr std::string_view kCarryMove =
    "UPDATE mails SET folder = ( SELECT p.dead_folder FROM _dedup_plan p WHERE p.survivor_id = mails.internal_id AND "
    "p.dead_moved_locally = 1 ORDER BY p.dead_id ASC LIMIT 1 ) WHERE internal_id IN (SELECT survivor_id FROM "
    "_dedup_plan) AND NOT (folder <> origin_mailbox AND (?1 IS NULL OR folder <> ?1 || '/' || origin_mailbox)) AND "
    "EXISTS (SELECT 1 FROM _dedup_plan p2 WHERE p2.survivor_id = mails.internal_id AND p2.dead_moved_locally = 1)";

constexpr std::string_view kDeleteDead = "DELETE FROM mails WHERE internal_id IN (SELECT dead_id FROM _dedup_plan)";
constexpr std::string_view kDrop = "DROP TABLE _dedup_plan; DROP TABLE _dedup_confirmed_generations;";

Result<int64_t> dedup_steps(db::Connection& conn, const std::optional<std::string>& prefix,
                            const std::vector<ConfirmedGeneration>& confirmed) {
    if (auto reset = conn.exec(kReset); !reset) return Error{reset.error()};
    auto confirm = conn.prepare(kConfirm);
    if (!confirm) return Error{confirm.error()};
    for (const auto& g : confirmed) {
        auto ran = run_changes(conn, confirm.value(),
                               {std::string_view(g.account_email), std::string_view(g.mailbox), int64_t{g.uidvalidity}});
        if (!ran) return Error{ran.error()};
    }
    if (auto plan = execute(conn, kPlan, {nullable(prefix)}); !plan) return Error{plan.error()};
    if (auto carried = execute(conn, kCarryMove, {nullable(prefix)}); !carried) return Error{carried.error()};
    if (auto moved = migration_mails_identity::repoint_mail_children_in_tx(conn, "_dedup_plan"); !moved)
        return Error{moved.error()};
    auto deleted = execute(conn, kDeleteDead, {});
    if (!deleted) return deleted;
    if (auto dropped = conn.exec(kDrop); !dropped) return Error{dropped.error()};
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
    return in_transaction(fence, Begin::Immediate, [&](db::Connection& conn) {
        return dedup_stale_mail_duplicates_in_tx(conn, prefix.value(), confirmed);
    });
}

}  // namespace vantrel::sync_bulk
