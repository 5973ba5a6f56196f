// Mail rows whose server coordinates no longer name a message ("orphans"), found again by
// Message-ID and written back: the row's folder, UID and UIDVALIDITY are rewritten, and a
// duplicate that a later synchronisation created in the new folder is merged into it.
//
// Writes are optimistic: the row's server anchor is read before any network work and
// compared again inside the one write transaction; a row that changed meanwhile, or that
// (or whose duplicate) has a move queued, is left alone. Each row is written in its own
// savepoint, so one failing row does not undo the others.
//
// imap_reconcile_orphans answers at once; the run goes to a worker thread of the login (one per
// login, taking the runs in order, so a login's runs never hold more than one background
// session at once) and reports a ReconcileSummary with the event "reconcile-done" at its end.
// imap_commit_read_relocation records,
// under the same write step, where a message the reader could not open now lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "db/sqlite.hpp"
#include "imap/client.hpp"
#include "mail/sync_bulk/records.hpp"
#include "mail/sync_bulk/store_db.hpp"
#include "util/result.hpp"

namespace vantrel::reconcile {

// The server identity of one row; every field may be null, and null equals only null.
struct ServerAnchor {
    std::optional<std::string> provider;
    std::optional<std::string> account;
    std::optional<std::string> mailbox;
    std::optional<std::string> uid;
    std::optional<int64_t> uidvalidity;
    std::optional<std::string> identity;
    std::optional<std::string> message_id;

    bool operator==(const ServerAnchor&) const = default;
};
void from_json(const nlohmann::json& j, ServerAnchor& anchor);

// A row found again on the server, with the anchor read before the search.
struct LocatedOrphan {
    ServerAnchor anchor;
    std::string folder;                         // server folder where the message lies
    std::optional<std::string> expected_view;   // the row's folder follows only while it is this
    std::optional<std::string> merge_view;      // a duplicate is merged only when it shows here
    std::optional<uint32_t> uidvalidity;        // absent: the stored one is kept
    int64_t internal_id = 0;
    uint32_t uid = 0;
};

struct ReconcileSummary {
    uint64_t scanned = 0;
    uint64_t relocated = 0;
    uint64_t not_found = 0;
    uint64_t errors = 0;
    uint64_t merged = 0;

    sync_bulk::OrderedJson to_json() const;
};

// One row to find again, as the interface sends it.
struct OrphanInput {
    int64_t internal_id = 0;
    std::string message_id;                           // as stored, with or without angle brackets
    std::string source_folder;                        // where it was last known; searched first
    std::optional<std::string> expected_view_folder;  // guards the folder update and the merge
};
void from_json(const nlohmann::json& j, OrphanInput& orphan);

// The argument `opts` of imap_reconcile_orphans. Given as an object, it may also carry the
// fence of the database the interface has open (`expectedDbPath`, `incarnation`).
struct ReconcileOpts {
    std::string email;
    std::string password;  // empty: the one stored for the login
    std::vector<OrphanInput> orphans;
    std::optional<std::string> view_folder_prefix;
    sync_bulk::Fence fence;
};
void from_json(const nlohmann::json& j, ReconcileOpts& opts);

// The anchor of a row; nothing when the row does not exist.
Result<std::optional<ServerAnchor>> read_anchor(db::Connection& conn, int64_t internal_id);

// The folders to search: the source (trimmed) first when not blank, then every listed folder
// other than it, in list order.
std::vector<std::string> build_search_order(std::string_view source, const std::vector<std::string>& folders);

enum class Outcome { Relocated, Merged, Unchanged };

// The write of one located row inside the caller's savepoint.
Result<Outcome> relocate_orphan(db::Connection& conn, const LocatedOrphan& located,
                                const std::optional<std::string>& prefix);

// All located rows in one immediate transaction, a savepoint each; adds to the summary's
// `relocated` and `merged` once committed, and to `errors` for each row that failed.
Result<Unit> commit_relocations(sync_bulk::StoreDb& db, const std::vector<LocatedOrphan>& located,
                                const std::optional<std::string>& prefix, ReconcileSummary& summary);

// The search of one orphan over `order` on the caller's session, with the row's anchor read
// first: the located row, nothing when the row is gone or no folder holds the message, or the
// failure ("snapshot reconcile: {}" or the lookup's own).
Result<std::optional<LocatedOrphan>> locate_guarded(db::Connection& conn, const OrphanInput& orphan,
                                                    imap::Session& session, const std::vector<std::string>& order);

// One whole run: the database under the fence, one background session of the login for the
// listing, the searches and the commit. Never fails: what went wrong is counted and logged.
ReconcileSummary do_reconcile(const ReconcileOpts& opts, const std::optional<std::string>& prefix);

// Validates the prefix and queues the run (nothing for an empty list) on the login's worker:
// the runs of one login go one after another, each ending with its "reconcile-done".
Result<bool> imap_reconcile_orphans(ReconcileOpts opts);

// The argument of imap_commit_read_relocation.
struct ReadRelocation {
    std::string db_uri;
    int64_t internal_id = 0;
    ServerAnchor anchor;
    std::string expected_view;
    std::optional<std::string> view_folder_prefix;
    std::string folder;
    uint32_t uid = 0;
    std::optional<uint32_t> uidvalidity;
};
void from_json(const nlohmann::json& j, ReadRelocation& relocation);

// true when the row's coordinates were written, false when nothing was written.
Result<bool> commit_read_relocation(const ReadRelocation& relocation, const sync_bulk::Fence& fence);

std::vector<commands::Command> commands();

}  // namespace vantrel::reconcile
