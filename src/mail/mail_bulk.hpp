// The user's bulk gestures on stored mail: moves (trash included), restores and read marks,
// applied at once to `mails` and queued for the server in `imap_outbox`, each batch in one
// write transaction.
//
// A mail keeps at most one live move (a new one replaces the pending or failed ones); a read
// mark that undoes a pending opposite one deletes it instead, and a failed one is revived.
// A move never crosses from one box to another: a folder whose name begins with a key of the
// form "__NAME__/" belongs to that box (the school box "__ECOLE__/"), any other folder to the
// personal box.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "db/sqlite.hpp"
#include "mail/sync_bulk/store_db.hpp"
#include "util/result.hpp"

namespace vantrel::mail_bulk {

// One moved mail and the folder it had before.
struct RestoreItem {
    int64_t id = 0;
    std::string prev_folder;
};
// A restore request item; `prev_folder` may be empty (then "INBOX").
struct RestoreInput {
    int64_t id = 0;
    std::string prev_folder;
};
void from_json(const nlohmann::json& j, RestoreInput& item);

struct BulkMoveResult {
    uint64_t count = 0;
    std::vector<RestoreItem> restore;
    std::string folder;
};

// The box key of a folder ("__ECOLE__" for "__ECOLE__/INBOX"), nothing for the personal box.
std::optional<std::string_view> box_key(std::string_view folder);

// The move step inside a write transaction the caller holds (it neither begins nor ends one):
// refuses the whole list when a mail lies in another box than `target`, skips the mails
// already there, moves the others and queues one move each. Answers the mails moved with
// their previous folders. Errors: the cross-box text, "bulk_move: {}".
Result<std::vector<RestoreItem>> bulk_move_in_tx(db::Connection& conn, std::span<const int64_t> ids,
                                                 std::string_view target, bool set_trash_prev);

// The per-mail flag step of a read mark, inside the caller's transaction.
Result<Unit> bulk_mark_in_tx(db::Connection& conn, std::span<const int64_t> ids, bool is_unread);

Result<BulkMoveResult> bulk_move_mails_blocking(const std::vector<int64_t>& ids, const std::string& target_folder,
                                                bool set_trash_prev, const sync_bulk::Fence& fence);
Result<uint64_t> bulk_restore_mails_blocking(const std::vector<RestoreInput>& items, const sync_bulk::Fence& fence);
Result<uint64_t> bulk_mark_blocking(const std::vector<int64_t>& ids, bool is_unread, const sync_bulk::Fence& fence);

std::vector<commands::Command> commands();

}  // namespace vantrel::mail_bulk
