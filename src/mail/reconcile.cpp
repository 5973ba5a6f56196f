/*
 * Repairs mails whose stored server location went stale: each one is searched for by Message-ID
 * over IMAP and its row gets the folder and UID where it now sits. imap_reconcile_orphans queues
 * one run per normalized login, and a detached worker runs that login's runs in order. A run opens
 * the store, releases its stamp, lists folders and locates each orphan on a pooled session, then
 * takes the stamp again and writes every relocation in one immediate transaction. The transaction
 * holds one savepoint per mail, and the summary goes out as a "reconcile-done" event.
 * commit_read_relocation applies the same write step to a single mail the caller already located.
 */
#include "mail/reconcile.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "commands/migration_mails_identity.hpp"
#include "imap/folder_names.hpp"
#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/move_delete.hpp"
#include "mail/imap_client/pool.hpp"
#include "mail/sync_bulk/sql.hpp"
#include "mail/sync_bulk/view_folder.hpp"
#include "runtime/events.hpp"
#include "spaces/db_path.hpp"
#include "util/text.hpp"

namespace vantrel::reconcile {

using sync_bulk::execute;
using sync_bulk::labelled;
using sync_bulk::nullable;
using sync_bulk::OrderedJson;
using sync_bulk::query_integer;
using sync_bulk::RecordReader;
using sync_bulk::SqlValue;

namespace {

// Column order matches the indexes anchor_of reads; the UID is cast to text so it compares with
// the text the anchor holds.
constexpr std::string_view kAnchor =
    "SELECT provider,origin_account_email,origin_mailbox,CAST(origin_uid AS TEXT),origin_uidvalidity,identity_key,"
    "origin_message_id FROM mails WHERE internal_id=?1";

// Another row of the same provider and account, in mailbox ?2, with the same non-null identity key
// as row ?1; a row without an identity key never has a duplicate.
constexpr std::string_view kDuplicate =
    "SELECT internal_id FROM mails WHERE internal_id <> ?1 AND provider             = (SELECT provider             "
    "FROM mails WHERE internal_id = ?1) AND origin_account_email = (SELECT origin_account_email FROM mails WHERE "
    "internal_id = ?1) AND origin_mailbox       = ?2 AND identity_key IS NOT NULL AND identity_key IS (SELECT "
    "identity_key FROM mails WHERE internal_id = ?1)";

// True when row ?1 or its duplicate ?2 still waits on a move; when ?2 is bound to NULL, its
// comparison never matches.
constexpr std::string_view kPendingMove =
    "SELECT EXISTS(SELECT 1 FROM imap_outbox WHERE action='move' AND status='pending'\n"
    "         AND (mail_internal_id=?1 OR mail_internal_id=?2))";

// A row that does not exist yields no value, which flag_query reads as false.
constexpr std::string_view kShowsIn = "SELECT folder IS ?2 FROM mails WHERE internal_id=?1";

// The duplicate's dependent rows pass to the surviving row before the duplicate goes.
constexpr std::string_view kMergePlan =
    "DROP TABLE IF EXISTS _relocate_plan; CREATE TEMP TABLE _relocate_plan (dead_id INTEGER NOT NULL, survivor_id "
    "INTEGER NOT NULL);";
// The plan holds exactly one pair: the duplicate that goes and the row that stays.
constexpr std::string_view kMergeRow = "INSERT INTO _relocate_plan (dead_id, survivor_id) VALUES (?1, ?2)";
constexpr std::string_view kDeleteDuplicate = "DELETE FROM mails WHERE internal_id = ?1";

// ?1 UID text, ?2 server mailbox, ?3 UIDVALIDITY (a NULL keeps the old one), ?4 new view folder,
// ?5 row, ?6 expected view. The folder changes only when no view is expected or the row still
// shows in it. A row with a pending move is not touched, so 0 rows changed.
constexpr std::string_view kRelocate =
    "UPDATE mails SET origin_uid = ?1, origin_mailbox = ?2, origin_uidvalidity = COALESCE(?3, origin_uidvalidity), "
    "folder = CASE WHEN ?6 IS NULL OR folder IS ?6 THEN ?4 ELSE folder END, updated_at = datetime('now') WHERE "
    "internal_id = ?5 AND internal_id NOT IN ( SELECT mail_internal_id FROM imap_outbox WHERE action = 'move' AND "
    "status = 'pending' )";

// One savepoint per mail, so a failed or unchanged mail undoes its own merge without losing the
// mails already written in the same transaction.
constexpr const char* kSavepoint = "SAVEPOINT reconcile_orphan";
// ROLLBACK TO keeps the savepoint open, so RELEASE must follow to pop it before the next mail
// opens its own.
constexpr const char* kRollbackSavepoint = "ROLLBACK TO reconcile_orphan; RELEASE reconcile_orphan";
constexpr const char* kReleaseSavepoint = "RELEASE reconcile_orphan";

// NULL gives an empty value, TEXT its string, and any other storage type an error naming the
// column.
Result<std::optional<std::string>> text_column(const db::Statement& s, int index, const char* name) {
    if (s.column_type(index) == SQLITE_NULL) return std::optional<std::string>();
    if (s.column_type(index) != SQLITE_TEXT) return err(text::fill("colonne {} de type inattendu", {name}));
    return std::optional<std::string>(std::string(s.column_text(index)));
}

// Columns 0–3, 5 and 6 go through the text table; column 4 (UIDVALIDITY) must be NULL or INTEGER.
Result<ServerAnchor> anchor_of(const db::Statement& s) {
    ServerAnchor a;
    struct Text {
        int index;
        const char* name;
        std::optional<std::string>* into;
    } texts[] = {{0, "provider", &a.provider},   {1, "origin_account_email", &a.account},
                 {2, "origin_mailbox", &a.mailbox}, {3, "origin_uid", &a.uid},
                 {5, "identity_key", &a.identity}, {6, "origin_message_id", &a.message_id}};
    for (auto& t : texts) {
        auto value = text_column(s, t.index, t.name);
        if (!value) return Error{value.error()};
        *t.into = std::move(value).value();
    }
    if (s.column_type(4) != SQLITE_NULL) {
        if (s.column_type(4) != SQLITE_INTEGER) return err("colonne origin_uidvalidity de type inattendu");
        a.uidvalidity = s.column_int64(4);
    }
    return a;
}

// No row and a NULL answer both count as false.
Result<bool> flag_query(db::Connection& conn, std::string_view sql, std::initializer_list<SqlValue> values) {
    auto answer = query_integer(conn, sql, values);
    if (!answer) return Error{answer.error()};
    return answer.value().value_or(0) != 0;
}

// The duplicate's dependent rows moved onto the row that stays, then the duplicate deleted.
Result<Unit> merge_into(db::Connection& conn, int64_t duplicate, int64_t survivor) {
    if (auto made = conn.exec(kMergePlan); !made) return made;
    if (auto planned = execute(conn, kMergeRow, {duplicate, survivor}); !planned) return Error{planned.error()};
    if (auto moved = migration_mails_identity::repoint_mail_children_in_tx(conn, "_relocate_plan"); !moved)
        return moved;
    if (auto gone = execute(conn, kDeleteDuplicate, {duplicate}); !gone) return Error{gone.error()};
    return conn.exec("DROP TABLE _relocate_plan");
}

// The line is written with a single fwrite call, newline included.
void log_line(std::string_view pattern, std::initializer_list<std::string_view> args) {
    const std::string line = text::fill(pattern, args) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The runs waiting for each login (keyed as the pools key it), and whether its worker is up.
// Both live for the rest of the process: a worker may still run while the process exits.
struct LoginQueue {
    // Runs are taken from the front, so one login's reconciliations run in the order they were
    // queued.
    std::deque<std::function<void()>> runs;
    bool working = false;
};
std::mutex& queues_mutex() {
    static auto& m = *new std::mutex;
    return m;
}
std::unordered_map<std::string, LoginQueue>& queues() {
    static auto& q = *new std::unordered_map<std::string, LoginQueue>;
    return q;
}

// The worker of one login: takes its runs in order until none is left.
void drain(const std::string& key) {
    for (;;) {
        std::function<void()> run;
        {
            std::lock_guard guard(queues_mutex());
            auto& q = queues()[key];
            if (q.runs.empty()) {
                queues().erase(key);
                return;
            }
            run = std::move(q.runs.front());
            q.runs.pop_front();
        }
        run();
    }
}

// A thread starts only when no worker is up for the key. If creating it throws, the run just added
// is removed and an emptied entry erased, so no run stays behind without a worker. `working` is
// set under the same lock the new thread must take, so drain never sees the entry before the flag
// is set.
Result<Unit> enqueue(const std::string& key, std::function<void()> run) {
    std::lock_guard guard(queues_mutex());
    auto& q = queues()[key];
    q.runs.push_back(std::move(run));
    if (q.working) return Unit{};
    try {
        std::thread([key] { drain(key); }).detach();
    } catch (const std::system_error& e) {
        q.runs.pop_back();
        if (q.runs.empty()) queues().erase(key);
        return err(text::fill("Réconciliation IMAP impossible à lancer : {}", {e.what()}));
    }
    q.working = true;
    return Unit{};
}

// The work on the pooled session: listing, searches, then the one commit.
Result<Unit> reconcile_on_session(imap::Session& session, sync_bulk::StoreDb& db, const ReconcileOpts& opts,
                                  const std::optional<std::string>& prefix, ReconcileSummary& summary) {
    auto folders = imap_client::session::list_folders(session);
    if (!folders) return Error{folders.error()};
    std::vector<LocatedOrphan> kept;
    for (const auto& orphan : opts.orphans) {
        if (text::trim(orphan.message_id).empty()) {
            ++summary.not_found;
            continue;
        }
        const auto order = build_search_order(orphan.source_folder, folders.value());
        auto found = locate_guarded(db.conn(), orphan, session, order);
        if (!found) {
            log_line("[reconcile] locate internal_id={}: {}", {std::to_string(orphan.internal_id), found.error()});
            ++summary.errors;
        } else if (!found.value()) {
            ++summary.not_found;
        } else {
            kept.push_back(std::move(*found.value()));
        }
    }
    // The stamp is not held across the network work; it is taken again, and refused when
    // anything was switched meanwhile, before the write.
    if (auto pinned = db.repin(); !pinned) return pinned;
    return commit_relocations(db, kept, prefix, summary);
}

}  // namespace

// Every anchor field may be null or absent.
void from_json(const nlohmann::json& j, ServerAnchor& anchor) {
    const RecordReader r(j, "ServerAnchor",
                         {"provider", "account", "mailbox", "uid", "uidvalidity", "identity", "messageId"}, true);
    anchor.provider = r.nullable_text("provider");
    anchor.account = r.nullable_text("account");
    anchor.mailbox = r.nullable_text("mailbox");
    anchor.uid = r.nullable_text("uid");
    anchor.uidvalidity = r.nullable_i64("uidvalidity");
    anchor.identity = r.nullable_text("identity");
    anchor.message_id = r.nullable_text("messageId");
}

void from_json(const nlohmann::json& j, OrphanInput& orphan) {
    const RecordReader r(j, "OrphanInput", {"internalId", "messageId", "sourceFolder", "expectedViewFolder"}, true);
    orphan.internal_id = r.i64("internalId");
    orphan.message_id = r.text("messageId");
    orphan.source_folder = r.text("sourceFolder");
    orphan.expected_view_folder = r.nullable_text("expectedViewFolder");
}

// `orphans` is required and must be an array. A null or absent `incarnation` leaves the fence's
// default stamp.
void from_json(const nlohmann::json& j, ReconcileOpts& opts) {
    // The fence is read from the object form only: the array form keeps its four fields.
    const RecordReader r(j, "ReconcileOpts", {"email", "password", "orphans", "viewFolderPrefix"}, true);
    opts.email = r.text("email");
    opts.password = r.text("password");
    const nlohmann::json* orphans = r.member("orphans");
    if (!orphans) throw json_record::ShapeError{"missing field `orphans`"};
    if (!orphans->is_array()) throw json_record::ShapeError{json_record::invalid_type(*orphans, "a sequence")};
    opts.orphans = orphans->get<std::vector<OrphanInput>>();
    opts.view_folder_prefix = r.nullable_text("viewFolderPrefix");
    opts.fence.expected_db_path = r.nullable_text("expectedDbPath");
    if (const nlohmann::json* stamp = r.member("incarnation"); stamp && !stamp->is_null())
        opts.fence.incarnation = stamp->get<appel_context::Stamp>();
}

// OrderedJson keeps the keys in this order in the emitted answer.
OrderedJson ReconcileSummary::to_json() const {
    return OrderedJson{{"scanned", scanned},
                       {"relocated", relocated},
                       {"not_found", not_found},
                       {"errors", errors},
                       {"merged", merged}};
}

// Three results: a query error, no such row (empty), or a row whose columns have unexpected types
// (error).
Result<std::optional<ServerAnchor>> read_anchor(db::Connection& conn, int64_t internal_id) {
    auto row = sync_bulk::first_row(conn, kAnchor, {internal_id}, anchor_of);
    if (!row) return Error{row.error()};
    if (!row.value()) return std::optional<ServerAnchor>();
    if (!*row.value()) return Error{row.value()->error()};
    return std::optional<ServerAnchor>(std::move(*row.value()).value());
}

// The trimmed source folder comes first and is not repeated. For example, " INBOX " with folders
// [Archive, INBOX] gives [INBOX, Archive]. A blank source leaves the folders in their listed
// order.
std::vector<std::string> build_search_order(std::string_view source, const std::vector<std::string>& folders) {
    const std::string s(text::trim(source));
    std::vector<std::string> order;
    if (!s.empty()) order.push_back(s);
    for (const auto& f : folders)
        if (f != s) order.push_back(f);
    return order;
}

// A pending move on the mail or its duplicate leaves everything as it is. A duplicate is merged
// only when it still shows in the merge view (when one is given), and then the row is rewritten.
// Zero rows updated answers Unchanged, which makes the caller roll back a merge already done.
Result<Outcome> relocate_orphan(db::Connection& conn, const LocatedOrphan& l, const std::optional<std::string>& prefix) {
    const std::string view = sync_bulk::view_folder_of(prefix, l.folder);
    // The duplicate is looked for in the server folder where the mail was found, not in its old
    // mailbox.
    auto duplicate = query_integer(conn, kDuplicate, {l.internal_id, std::string_view(l.folder)});
    if (!duplicate) return Error{duplicate.error()};
    const std::optional<int64_t> d = duplicate.value();
    auto pending = flag_query(conn, kPendingMove, {l.internal_id, d ? SqlValue(*d) : SqlValue(nullptr)});
    if (!pending) return Error{pending.error()};
    if (pending.value()) return Outcome::Unchanged;
    if (d) {
        if (l.merge_view) {
            auto shows = flag_query(conn, kShowsIn, {*d, std::string_view(*l.merge_view)});
            if (!shows) return Error{shows.error()};
            if (!shows.value()) return Outcome::Unchanged;
        }
        if (auto merged = merge_into(conn, *d, l.internal_id); !merged) return Error{merged.error()};
    }
    // The UID is stored as text, like the column kAnchor casts.
    const std::string uid = std::to_string(l.uid);
    auto written = execute(conn, kRelocate,
                           {std::string_view(uid), std::string_view(l.folder),
                            l.uidvalidity ? SqlValue(int64_t{*l.uidvalidity}) : SqlValue(nullptr),
                            std::string_view(view), l.internal_id, nullable(l.expected_view)});
    if (!written) return Error{written.error()};
    if (written.value() == 0) return Outcome::Unchanged;
    return d ? Outcome::Merged : Outcome::Relocated;
}

// Every mail's anchor is read again and compared with the snapshot taken before the search; a row
// that was deleted or changed meanwhile is skipped. A failing mail is rolled back to its
// savepoint, logged and counted as an error while the others go on. A failing anchor read or
// savepoint command ends the whole step with an error. Counts reach the summary only after the
// commit succeeds.
Result<Unit> commit_relocations(sync_bulk::StoreDb& db, const std::vector<LocatedOrphan>& located,
                                const std::optional<std::string>& prefix, ReconcileSummary& summary) {
    db::Connection& conn = db.conn();
    auto tx = db::Transaction::immediate(conn);
    if (!tx) return err(labelled("reconcile", tx.error()));
    uint64_t relocated = 0, merged = 0;
    for (const auto& l : located) {
        auto now = read_anchor(conn, l.internal_id);
        if (!now) return err(labelled("compare reconcile", now.error()));
        if (!now.value() || *now.value() != l.anchor) continue;
        if (auto opened = conn.exec(kSavepoint); !opened) return err(labelled("savepoint reconcile", opened.error()));
        auto outcome = relocate_orphan(conn, l, prefix);
        if (!outcome || outcome.value() == Outcome::Unchanged) {
            if (auto undone = conn.exec(kRollbackSavepoint); !undone)
                return err(labelled("rollback reconcile", undone.error()));
            if (!outcome) {
                std::fprintf(stderr, "[reconcile] relocate internal_id=%lld: %s\n",
                             static_cast<long long>(l.internal_id), outcome.error().c_str());
                ++summary.errors;
            }
            continue;
        }
        if (auto released = conn.exec(kReleaseSavepoint); !released)
            return err(labelled("release reconcile", released.error()));
        ++relocated;
        if (outcome.value() == Outcome::Merged) ++merged;
    }
    if (auto done = db.commit(tx.value(), "commit tx reconcile"); !done) return done;
    summary.relocated += relocated;
    summary.merged += merged;
    return Unit{};
}

// The anchor is snapshotted before the search, and a row already gone skips the search entirely.
// The orphan's expected view folder fills both view fields of the result.
Result<std::optional<LocatedOrphan>> locate_guarded(db::Connection& conn, const OrphanInput& orphan,
                                                    imap::Session& session, const std::vector<std::string>& order) {
    auto snapshot = read_anchor(conn, orphan.internal_id);
    if (!snapshot) return err(labelled("snapshot reconcile", snapshot.error()));
    if (!snapshot.value()) return std::optional<LocatedOrphan>();
    auto match = imap_client::move_delete::locate_message_id(session, order, orphan.message_id);
    if (!match) return Error{match.error()};
    if (!match.value()) return std::optional<LocatedOrphan>();
    const auto& m = *match.value();
    return std::optional<LocatedOrphan>(LocatedOrphan{std::move(*snapshot.value()), m.folder,
                                                      orphan.expected_view_folder, orphan.expected_view_folder,
                                                      m.uidvalidity, orphan.internal_id, m.uid});
}

// Without a database path in the fence, the active path must resolve first. That failure, or
// failing to open the store, marks every orphan as an error.
ReconcileSummary do_reconcile(const ReconcileOpts& opts, const std::optional<std::string>& prefix) {
    ReconcileSummary summary;
    summary.scanned = opts.orphans.size();
    if (!opts.fence.expected_db_path) {
        if (auto active = sync_bulk::resolve_db_path(); !active) {
            log_line("[reconcile] resolve_db_path: {}", {active.error()});
            summary.errors = summary.scanned;
            return summary;
        }
    }
    auto db = sync_bulk::StoreDb::open(opts.fence);
    if (!db) {
        log_line("[reconcile] open db: {}", {db.error()});
        summary.errors = summary.scanned;
        return summary;
    }
    // The stamp is released for the network work; reconcile_on_session takes it again before
    // writing.
    db.value().unpin();
    std::string failure;
    try {
        auto ran = imap_pool::with_session_background<Unit>(opts.email, opts.password, [&](imap::Session& session) {
            return reconcile_on_session(session, db.value(), opts, prefix, summary);
        });
        if (!ran) failure = ran.error();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "erreur inconnue";
    }
    // Mails that are neither relocated nor found missing count as errors, without lowering a count
    // already reached. For example, 5 scanned, 2 relocated, 1 not found and 0 errors give errors
    // 2.
    if (!failure.empty()) {
        log_line("[reconcile] IMAP pool: {}", {failure});
        const uint64_t settled = summary.relocated + summary.not_found;
        const uint64_t unsettled = summary.scanned > settled ? summary.scanned - settled : 0;
        summary.errors = std::max(summary.errors, unsettled);
    }
    return summary;
}

// The prefix is checked before queuing, so a bad prefix fails the call itself. An empty list
// answers true and emits no event. Otherwise true only means the run was queued; the summary comes
// later in the event.
Result<bool> imap_reconcile_orphans(ReconcileOpts opts) {
    auto prefix = sync_bulk::normalize_view_prefix(opts.view_folder_prefix);
    if (!prefix) return Error{prefix.error()};
    if (opts.orphans.empty()) return true;
    // The queue key is the normalized login, so runs for the same account never overlap.
    const std::string key = account_config::normalize_login(opts.email);
    auto queued = enqueue(key, [opts = std::move(opts), prefix = std::move(prefix).value()] {
        const ReconcileSummary summary = do_reconcile(opts, prefix);
        events::emit("reconcile-done", sync_bulk::ordered_answer(summary.to_json()));
    });
    if (!queued) return Error{queued.error()};
    return true;
}

// `anchor` is required, and `uid` and `uidvalidity` are read as unsigned 32-bit values.
void from_json(const nlohmann::json& j, ReadRelocation& relocation) {
    const RecordReader r(
        j, "ReadRelocation",
        {"dbUri", "internalId", "anchor", "expectedView", "viewFolderPrefix", "folder", "uid", "uidvalidity"}, true);
    relocation.db_uri = r.text("dbUri");
    relocation.internal_id = r.i64("internalId");
    const nlohmann::json* anchor = r.member("anchor");
    if (!anchor) throw json_record::ShapeError{"missing field `anchor`"};
    relocation.anchor = anchor->get<ServerAnchor>();
    relocation.expected_view = r.text("expectedView");
    relocation.view_folder_prefix = r.nullable_text("viewFolderPrefix");
    relocation.folder = r.text("folder");
    relocation.uid = r.u32("uid");
    relocation.uidvalidity = r.nullable_u32("uidvalidity");
}

Result<bool> commit_read_relocation(const ReadRelocation& rr, const sync_bulk::Fence& fence) {
    auto file = sync_bulk::resolve_db_path();
    if (!file) return Error{file.error()};
    // The mail was located in one store file; when the active file differs, such as
    // "sqlite:/a/store.db" against "/b/store.db", nothing is written.
    if (rr.db_uri != "sqlite:" + file.value().string()) return err("L’espace de lecture a changé");
    auto prefix = sync_bulk::normalize_view_prefix(rr.view_folder_prefix);
    if (!prefix) return Error{prefix.error()};
    // The view folder is derived from the server folder where the caller found the mail.
    LocatedOrphan located{rr.anchor,   rr.folder,      rr.expected_view, sync_bulk::view_folder_of(prefix.value(), rr.folder),
                          rr.uidvalidity, rr.internal_id, rr.uid};
    auto db = sync_bulk::StoreDb::open(fence);
    if (!db) return Error{db.error()};
    ReconcileSummary summary;
    summary.scanned = 1;
    if (auto done = commit_relocations(db.value(), {located}, prefix.value(), summary); !done)
        return Error{done.error()};
    // commit_relocations counts a failed mail instead of failing, so that count is turned into an
    // error here.
    if (summary.errors != 0) return err("La relocalisation du mail n’a pas été enregistrée");
    // False when the mail was skipped: its anchor changed, a move is pending, or the update
    // touched no row.
    return summary.relocated == 1;
}

}  // namespace vantrel::reconcile

namespace vantrel::reconcile {

// The first command answers as soon as the run is queued. The second runs the commit through
// call.work, with its fence read from the separate expectedDbPath and incarnation arguments.
std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"imap_reconcile_orphans", "reconcile", commands::Mode::Immediate, nullptr, {"opts"}, "boolean",
                [](CommandCall& call) -> Result<Json> {
                    auto opts = call.arg<ReconcileOpts>("opts");
                    auto started = imap_reconcile_orphans(std::move(opts));
                    if (!started) return Error{started.error()};
                    return Json(started.value());
                }},
        Command{"imap_commit_read_relocation", "reconcile", commands::Mode::Async, nullptr,
                {"opts", "expectedDbPath", "incarnation"}, "boolean",
                [](CommandCall& call) -> Result<Json> {
                    const auto opts = call.arg<ReadRelocation>("opts");
                    const auto fence = sync_bulk::read_fence(call);
                    return call.work([&] { return commit_read_relocation(opts, fence); });
                }},
    };
}

}  // namespace vantrel::reconcile
