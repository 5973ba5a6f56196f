// bulk_sync_mails: a batch of fetched envelopes applied to `mails` in one write transaction.
// An envelope whose (server folder, identity key) is a stored row of the account refreshes
// that row's IMAP coordinate, repairs a reception date stored from a sender clock running
// ahead, fills a missing Cc list and header record once, and follows the server's marks
// unless a local flag change is still queued; any other envelope is inserted with the view
// folder and the state chosen for the batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mail/sync_bulk/records.hpp"
#include "mail/sync_bulk/store_db.hpp"
#include "util/result.hpp"

namespace vantrel::sync_bulk {

// "done", "doing" and "none" as they are; anything else (absent included) is "todo".
std::string state_for(const std::optional<std::string>& default_state);

// The batch on an open database: the snapshot of the account's rows read first, outside the
// transaction; then every envelope in batch order inside one "BEGIN IMMEDIATE".
Result<BulkSyncResult> sync_mails_with_conn(StoreDb& db, const std::string& account,
                                            const std::vector<FetchedMailLite>& mails, const std::string& state,
                                            const std::optional<std::string>& prefix);

Result<BulkSyncResult> bulk_sync_mails_blocking(const std::string& account, const std::vector<FetchedMailLite>& mails,
                                                const std::optional<std::string>& default_state,
                                                const std::optional<std::string>& view_folder_prefix,
                                                const Fence& fence);

}  // namespace vantrel::sync_bulk
