/*
 * Applies bulk moves, restores and read marks to the local mails table and queues the matching
 * server work in imap_outbox. Each call runs in one immediate write transaction under the caller's
 * fence. Moves and restores go through requeue_move, so a mail keeps a single pending move. Marks
 * are reconciled with the mail's existing flag entries in bulk_mark_in_tx. bulk_move_in_tx finds
 * current folders through folders_of and returns the folder each moved mail left, which the move
 * command hands back for a later restore.
 */
#include "mail/mail_bulk.hpp"

#include <algorithm>
#include <unordered_set>

#include "mail/sync_bulk/records.hpp"
#include "mail/sync_bulk/sql.hpp"
#include "util/text.hpp"

namespace vantrel::mail_bulk {

using sync_bulk::execute;
using sync_bulk::labelled;
using sync_bulk::run_changes;

namespace {

// Only moves that are still waiting or have failed are removed; entries in any other status stay.
constexpr std::string_view kDeleteLiveMoves =
    "DELETE FROM imap_outbox WHERE mail_internal_id = ?1 AND action = 'move' AND status IN ('pending','error')";
constexpr std::string_view kQueue =
    "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (?1, ?2, ?3, 'pending')";

// The payload is a compact one-member JSON object, such as {"is_unread":true}; invalid UTF-8 in a
// folder name is replaced rather than thrown on.
std::string payload_of(const char* member, const nlohmann::json& value) {
    return nlohmann::json{{member, value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The mail's live moves replaced by one pending move towards `payload`'s folder.
Result<Unit> requeue_move(db::Connection& conn, int64_t id, std::string_view payload) {
    // The delete must come first, because the new entry is itself a pending move and would be
    // removed by it.
    if (auto gone = execute(conn, kDeleteLiveMoves, {id}); !gone) return Error{gone.error()};
    if (auto queued = execute(conn, kQueue, {id, std::string_view("move"), payload}); !queued)
        return Error{queued.error()};
    return Unit{};
}

// Order and duplicates are kept; zero and negative ids are dropped.
std::vector<int64_t> positive(const std::vector<int64_t>& ids) {
    std::vector<int64_t> kept;
    for (int64_t id : ids)
        if (id > 0) kept.push_back(id);
    return kept;
}

// The most ids one statement binds; longer lists are looked up in slices.
constexpr size_t kIdsPerLookup = 30000;

// The mails of `ids` with their folders, each once, in the order the database gives them.
Result<std::vector<RestoreItem>> folders_of(db::Connection& conn, std::span<const int64_t> ids) {
    // Ids are deduplicated in input order before binding, so each mail yields at most one row; ids
    // with no mail yield none.
    std::vector<int64_t> distinct;
    std::unordered_set<int64_t> seen;
    for (int64_t id : ids)
        if (seen.insert(id).second) distinct.push_back(id);
    std::vector<RestoreItem> rows;
    // With 70000 distinct ids the slices hold 30000, 30000 and 10000, each numbering its
    // placeholders ?1, ?2 and so on from one.
    for (size_t from = 0; from < distinct.size(); from += kIdsPerLookup) {
        const size_t n = std::min(kIdsPerLookup, distinct.size() - from);
        std::string sql = "SELECT internal_id, folder FROM mails WHERE internal_id IN (";
        for (size_t i = 0; i < n; ++i) sql += (i ? ",?" : "?") + std::to_string(i + 1);
        sql += ")";
        auto stmt = conn.prepare(sql);
        if (!stmt) return Error{stmt.error()};
        for (size_t i = 0; i < n; ++i)
            if (auto bound = stmt.value().bind_int64(static_cast<int>(i + 1), distinct[from + i]); !bound)
                return Error{bound.error()};
        for (;;) {
            auto more = stmt.value().step();
            if (!more) return Error{more.error()};
            if (!more.value()) break;
            // A NULL folder is reported as INBOX.
            const bool null_folder = stmt.value().column_type(1) == SQLITE_NULL;
            rows.push_back({stmt.value().column_int64(0),
                            null_folder ? std::string("INBOX") : std::string(stmt.value().column_text(1))});
        }
    }
    return rows;
}

}  // namespace

void from_json(const nlohmann::json& j, RestoreInput& item) {
    const sync_bulk::RecordReader r(j, "RestoreInput", {"id", "prev_folder"}, true);
    item.id = r.i64("id");
    item.prev_folder = r.text("prev_folder");
}

// The key is the first path segment when it starts and ends with "__" and has at least five bytes,
// so the two markers cannot overlap. "__b__/INBOX" gives "__b__"; "INBOX", "Archives/Old" and
// "____/X" give none. Mails may only move between folders with the same key, or between folders
// that both lack one.
std::optional<std::string_view> box_key(std::string_view folder) {
    const size_t slash = folder.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view head = folder.substr(0, slash);
    if (head.size() >= 5 && head.starts_with("__") && head.ends_with("__")) return head;
    return std::nullopt;
}

Result<std::vector<RestoreItem>> bulk_move_in_tx(db::Connection& conn, std::span<const int64_t> ids,
                                                 std::string_view target, bool set_trash_prev) {
    // In autocommit mode each statement would commit on its own, so the function refuses to run
    // outside an open transaction.
    if (conn.autocommit()) return err("bulk_move: aucune transaction d'écriture ouverte");
    std::vector<RestoreItem> moved;
    if (ids.empty()) return moved;
    auto rows = folders_of(conn, ids);
    if (!rows) return err(labelled("bulk_move", rows.error()));
    const auto target_box = box_key(target);
    // Every mail is checked before any update, so a single mail in another box refuses the whole
    // batch with nothing written.
    for (auto& row : rows.value()) {
        if (box_key(row.prev_folder) != target_box)
            return err(text::fill("Déplacement impossible entre deux boîtes : le mail {} est dans « {} », la "
                                  "destination « {} » appartient à l'autre compte.",
                                  {std::to_string(row.id), row.prev_folder, target}));
        // Mails already in the target are not updated, not queued and not returned.
        if (row.prev_folder == target) continue;
        moved.push_back(std::move(row));
    }
    if (moved.empty()) return moved;
    const std::string payload = payload_of("target_mailbox", std::string(target));
    for (const auto& item : moved) {
        // With set_trash_prev, the mail's previous folder is kept in trash_prev_folder;
        // bulk_restore_mails_blocking later clears it.
        auto placed = set_trash_prev
                          ? execute(conn, "UPDATE mails SET folder = ?1, trash_prev_folder = ?2 WHERE internal_id = ?3",
                                    {target, std::string_view(item.prev_folder), item.id})
                          : execute(conn, "UPDATE mails SET folder = ?1 WHERE internal_id = ?2", {target, item.id});
        if (!placed) return err(labelled("bulk_move", placed.error()));
        if (auto queued = requeue_move(conn, item.id, payload); !queued)
            return err(labelled("bulk_move", queued.error()));
    }
    return moved;
}

Result<Unit> bulk_mark_in_tx(db::Connection& conn, std::span<const int64_t> ids, bool is_unread) {
    const std::string payload = payload_of("is_unread", is_unread);
    const int64_t value = is_unread ? 1 : 0;
    auto step = [&](int64_t id) -> Result<Unit> {
        if (auto marked = execute(conn, "UPDATE mails SET is_unread = ?1, updated_at = datetime('now') WHERE internal_id = ?2",
                                  {value, id});
            !marked)
            return Error{marked.error()};
        // The newest pending mark: its id and value (nothing when its payload has none).
        auto pending = sync_bulk::first_row(
            conn,
            "SELECT id, json_extract(payload, '$.is_unread') FROM imap_outbox WHERE mail_internal_id = ?1 AND action = "
            "'flag' AND status = 'pending' ORDER BY id DESC LIMIT 1",
            {id}, [](const db::Statement& s) {
                return std::pair(s.column_int64(0),
                                 s.column_type(1) == SQLITE_NULL ? std::optional<int64_t>() : s.column_int64(1));
            });
        if (!pending) return Error{pending.error()};
        if (pending.value()) {
            // A pending mark of the opposite value and this one cancel out.
            const auto [op, pending_value] = *pending.value();
            // SQLite's json_extract gives 1 or 0 for JSON true or false. Marking unread (1) over a
            // pending {"is_unread":false} (0) therefore deletes that entry. A pending entry with
            // the same value, or with no value, is kept and nothing new is queued.
            if (pending_value == 1 - value)
                if (auto gone = execute(conn, "DELETE FROM imap_outbox WHERE id = ?1", {op}); !gone)
                    return Error{gone.error()};
            return Unit{};
        }
        // Any pending entry was handled above, so only an entry in error can be found here.
        auto live = sync_bulk::first_row(
            conn,
            "SELECT id, status FROM imap_outbox WHERE mail_internal_id = ?1 AND action = 'flag' AND status IN "
            "('pending','error') LIMIT 1",
            {id}, [](const db::Statement& s) { return std::pair(s.column_int64(0), std::string(s.column_text(1))); });
        if (!live) return Error{live.error()};
        if (!live.value()) {
            auto queued = execute(conn, kQueue, {id, std::string_view("flag"), std::string_view(payload)});
            if (!queued) return Error{queued.error()};
            return Unit{};
        }
        const auto& [op, status] = *live.value();
        if (status != "error") return Unit{};
        // A failed mark is revived with the new payload, a zeroed retry count and no error
        // message, instead of adding a second entry.
        auto revived = execute(conn,
                               "UPDATE imap_outbox SET payload = ?1, status = 'pending', retry_count = 0, error_message "
                               "= NULL WHERE id = ?2",
                               {std::string_view(payload), op});
        if (!revived) return Error{revived.error()};
        return Unit{};
    };
    // The first mail that fails stops the loop, and the error is labelled "bulk_mark".
    for (int64_t id : ids)
        if (auto done = step(id); !done) return err(labelled("bulk_mark", done.error()));
    return Unit{};
}

Result<BulkMoveResult> bulk_move_mails_blocking(const std::vector<int64_t>& ids, const std::string& target_folder,
                                                bool set_trash_prev, const sync_bulk::Fence& fence) {
    const std::vector<int64_t> kept = positive(ids);
    // When no id is left after filtering, the answer is zero and no transaction is opened.
    if (kept.empty()) return BulkMoveResult{0, {}, target_folder};
    auto moved = sync_bulk::in_transaction(fence, sync_bulk::Begin::Immediate, [&](db::Connection& conn) {
        return bulk_move_in_tx(conn, kept, target_folder, set_trash_prev);
    });
    if (!moved) return Error{moved.error()};
    // The count leaves out mails already in the target and ids with no mail.
    const uint64_t count = moved.value().size();
    return BulkMoveResult{count, std::move(moved).value(), target_folder};
}

Result<uint64_t> bulk_restore_mails_blocking(const std::vector<RestoreInput>& items, const sync_bulk::Fence& fence) {
    if (items.empty()) return uint64_t{0};
    return sync_bulk::in_transaction(fence, sync_bulk::Begin::Immediate, [&](db::Connection& conn) -> Result<uint64_t> {
        uint64_t count = 0;
        for (const auto& item : items) {
            if (item.id <= 0) continue;
            // A blank previous folder is restored to INBOX, and trash_prev_folder is cleared
            // either way.
            const std::string folder = text::trim(item.prev_folder).empty() ? std::string("INBOX") : item.prev_folder;
            auto placed = execute(conn, "UPDATE mails SET folder = ?1, trash_prev_folder = NULL WHERE internal_id = ?2",
                                  {std::string_view(folder), item.id});
            if (!placed) return err(labelled("bulk_restore", placed.error()));
            // An id that matches no mail is skipped: nothing is queued and it is not counted.
            if (placed.value() == 0) continue;
            if (auto queued = requeue_move(conn, item.id, payload_of("target_mailbox", folder)); !queued)
                return err(labelled("bulk_restore", queued.error()));
            ++count;
        }
        return count;
    });
}

Result<uint64_t> bulk_mark_blocking(const std::vector<int64_t>& ids, bool is_unread, const sync_bulk::Fence& fence) {
    const std::vector<int64_t> kept = positive(ids);
    if (kept.empty()) return uint64_t{0};
    auto marked = sync_bulk::in_transaction(fence, sync_bulk::Begin::Immediate, [&](db::Connection& conn) {
        return bulk_mark_in_tx(conn, kept, is_unread);
    });
    if (!marked) return Error{marked.error()};
    // The count is the number of positive ids given, including duplicates and ids with no mail.
    return static_cast<uint64_t>(kept.size());
}

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    using sync_bulk::OrderedJson;
    auto count_answer = [](uint64_t count) {
        return sync_bulk::ordered_answer(OrderedJson{{"ok", true}, {"count", count}});
    };
    return {
        Command{"bulk_move_mails", "mail_bulk", commands::Mode::Async, nullptr,
                {"ids", "targetFolder", "setTrashPrev", "expectedDbPath", "incarnation"}, "BulkMoveResult",
                [](CommandCall& call) -> Result<Json> {
                    const auto ids = call.arg<std::vector<int64_t>>("ids");
                    const auto target = call.arg<std::string>("targetFolder");
                    const bool set_trash_prev = call.arg<bool>("setTrashPrev");
                    const auto fence = sync_bulk::read_fence(call);
                    return call.work([&]() -> Result<Json> {
                        auto moved = bulk_move_mails_blocking(ids, target, set_trash_prev, fence);
                        if (!moved) return Error{moved.error()};
                        // Each restore entry has the id and prev_folder that RestoreInput reads,
                        // so this list can be passed back to bulk_restore_mails.
                        OrderedJson restore = OrderedJson::array();
                        for (const auto& item : moved.value().restore)
                            restore.push_back(OrderedJson{{"id", item.id}, {"prev_folder", item.prev_folder}});
                        return sync_bulk::ordered_answer(OrderedJson{{"ok", true},
                                                                     {"count", moved.value().count},
                                                                     {"restore", std::move(restore)},
                                                                     {"folder", moved.value().folder}});
                    });
                }},
        Command{"bulk_restore_mails", "mail_bulk", commands::Mode::Async, nullptr,
                {"items", "expectedDbPath", "incarnation"}, "BulkCountResult",
                [count_answer](CommandCall& call) -> Result<Json> {
                    const auto items = call.arg<std::vector<RestoreInput>>("items");
                    const auto fence = sync_bulk::read_fence(call);
                    return call.work([&]() -> Result<Json> {
                        auto count = bulk_restore_mails_blocking(items, fence);
                        if (!count) return Error{count.error()};
                        return count_answer(count.value());
                    });
                }},
        Command{"bulk_mark", "mail_bulk", commands::Mode::Async, nullptr,
                {"ids", "isUnread", "expectedDbPath", "incarnation"}, "BulkCountResult",
                [count_answer](CommandCall& call) -> Result<Json> {
                    const auto ids = call.arg<std::vector<int64_t>>("ids");
                    const bool is_unread = call.arg<bool>("isUnread");
                    const auto fence = sync_bulk::read_fence(call);
                    return call.work([&]() -> Result<Json> {
                        auto count = bulk_mark_blocking(ids, is_unread, fence);
                        if (!count) return Error{count.error()};
                        return count_answer(count.value());
                    });
                }},
    };
}

}  // namespace vantrel::mail_bulk
