// The cleanups that take ghost rows out of `mails` for one account, server folder and
// UIDVALIDITY: the purge of an old generation after the server renumbered the folder, the
// prune of UIDs the server no longer holds, and the delete of UIDs it reported as vanished.
//
// None of them deletes a row that carries local work: any `imap_outbox` row protects its mail,
// and so does a local move (a view folder that is neither the server folder nor the prefix,
// "/" and the server folder). A UIDVALIDITY of 0 is no generation at all (the interface sends
// 0 when the server gave none): it answers 0 without opening the database, as does an empty
// UID list. Each answers the number of rows deleted (a dry run: that would be deleted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/sync_bulk/store_db.hpp"
#include "util/result.hpp"

namespace vantrel::sync_bulk {

// The rows of the folder under any UIDVALIDITY other than `current`.
Result<int64_t> bulk_purge_stale_uidvalidity_blocking(const std::string& account, const std::string& folder,
                                                      uint32_t current,
                                                      const std::optional<std::string>& view_folder_prefix,
                                                      const Fence& fence);

// The rows of the generation whose UID is not among `server_uids`. A dry run reads in a
// deferred transaction and writes only the connection's temporary table.
Result<int64_t> bulk_prune_expunged_blocking(const std::string& account, const std::string& folder,
                                             uint32_t uidvalidity, const std::vector<std::string>& server_uids,
                                             bool dry_run, const std::optional<std::string>& view_folder_prefix,
                                             const Fence& fence);

// Inside an open transaction: loads `server_uids` into `_srv_uids` and counts or deletes.
Result<int64_t> prune_expunged_in_tx(db::Connection& conn, const std::string& account, const std::string& folder,
                                     uint32_t uidvalidity, const std::vector<std::string>& server_uids, bool dry_run,
                                     const std::optional<std::string>& prefix);

// The rows of the generation whose UID is among `vanished_uids`.
Result<int64_t> bulk_delete_vanished_blocking(const std::string& account, const std::string& folder,
                                              uint32_t uidvalidity, const std::vector<std::string>& vanished_uids,
                                              const std::optional<std::string>& view_folder_prefix,
                                              const Fence& fence);

}  // namespace vantrel::sync_bulk
