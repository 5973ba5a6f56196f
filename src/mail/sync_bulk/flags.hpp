// bulk_apply_flag_changes: the server's read and flagged marks of changed messages (CONDSTORE)
// written onto every row of the account and server folder that holds the UID, except rows
// whose own flag change is still queued for the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mail/sync_bulk/records.hpp"
#include "mail/sync_bulk/store_db.hpp"
#include "util/result.hpp"

namespace vantrel::sync_bulk {

// Rows written (a row matched by two changes counts twice). An empty list answers 0 without
// opening the database.
Result<uint64_t> bulk_apply_flag_changes_blocking(const std::string& account, const std::string& folder,
                                                  const std::vector<FlagChangeLite>& changes, const Fence& fence);

}  // namespace vantrel::sync_bulk
