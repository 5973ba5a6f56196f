/*
 * Writes each change with one prepared UPDATE inside a single immediate transaction and sums the
 * rows it touched; the first failing change ends the whole call with its error.
 */
#include "mail/sync_bulk/flags.hpp"

#include "mail/sync_bulk/sql.hpp"

namespace vantrel::sync_bulk {

namespace {

// A row with a 'flag' operation still pending or in error keeps its local marks, so a change not
// yet sent is not overwritten by the server's marks.
constexpr std::string_view kApply =
    "UPDATE mails SET is_unread = ?1, flagged = ?2, updated_at = datetime('now') WHERE provider = 'zimbra' AND "
    "origin_account_email = ?3 AND origin_mailbox = ?4 AND origin_uid = ?5 AND NOT EXISTS ( SELECT 1 FROM imap_outbox "
    "o WHERE o.mail_internal_id = mails.internal_id AND o.action = 'flag' AND o.status IN ('pending','error') )";

}  // namespace

Result<uint64_t> bulk_apply_flag_changes_blocking(const std::string& account, const std::string& folder,
                                                  const std::vector<FlagChangeLite>& changes, const Fence& fence) {
    if (changes.empty()) return uint64_t{0};
    return in_transaction(fence, Begin::Immediate, [&](db::Connection& conn) -> Result<uint64_t> {
        auto stmt = conn.prepare(kApply);
        if (!stmt) return err(labelled("apply flag changes", stmt.error()));
        uint64_t updated = 0;
        for (const auto& change : changes) {
            // origin_uid is matched as text, so UID 42 binds as "42".
            const std::string uid = std::to_string(change.uid);
            auto written = run_changes(conn, stmt.value(),
                                       {int64_t{change.is_unread}, int64_t{change.flagged}, std::string_view(account),
                                        std::string_view(folder), std::string_view(uid)});
            if (!written) return err(labelled("apply flag changes", written.error()));
            updated += static_cast<uint64_t>(written.value());
        }
        return updated;
    });
}

}  // namespace vantrel::sync_bulk
