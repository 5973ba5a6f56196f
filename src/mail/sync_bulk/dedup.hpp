// bulk_dedup_stale_mail_duplicates: rows of one message (same account, server folder and
// Message-ID as stored) collapsed onto one survivor across the whole database. Local work
// ranks first (content, queued operations, a local move), then the generation the server has
// just confirmed, the newer UIDVALIDITY, the larger UID, the newer row. Where the best rows
// mix generations and none is confirmed, they are all kept. Everything that refers to a dead
// row moves onto its survivor, which also takes over a local move, before the dead rows go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/sync_bulk/records.hpp"
#include "mail/sync_bulk/store_db.hpp"
#include "util/result.hpp"

namespace vantrel::sync_bulk {

// The first steps alone, inside an open transaction: the temporary tables made afresh, the
// confirmed generations stored, and `_dedup_plan` (dead_id, survivor_id, dead_folder,
// dead_moved_locally) built; both tables are left in place.
Result<Unit> plan_duplicates_in_tx(db::Connection& conn, const std::optional<std::string>& prefix,
                                   const std::vector<ConfirmedGeneration>& confirmed);

// Inside an open write transaction; answers the rows deleted.
Result<int64_t> dedup_stale_mail_duplicates_in_tx(db::Connection& conn, const std::optional<std::string>& prefix,
                                                  const std::vector<ConfirmedGeneration>& confirmed);

Result<int64_t> bulk_dedup_stale_mail_duplicates_blocking(const std::optional<std::string>& view_folder_prefix,
                                                          const std::vector<ConfirmedGeneration>& confirmed,
                                                          const Fence& fence);

}  // namespace vantrel::sync_bulk
