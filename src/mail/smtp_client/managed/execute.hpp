// The managed send of one queued smtp_outbox row, at most once: validated, the row claimed and
// an opening receipt committed before a byte leaves, the verdict sealed in a closing receipt,
// the Sent copy filed, the verdict projected onto the row. A repeated call is answered from
// the receipt. The command smtp_send_managed runs a send or a reconciliation.
#pragma once

#include <filesystem>
#include <vector>

#include "bridge/commands.hpp"
#include "db/sqlite.hpp"
#include "mail/smtp_client/managed/network.hpp"
#include "mail/smtp_client/managed/receipt.hpp"
#include "mail/smtp_client/managed/records.hpp"
#include "util/result.hpp"

namespace vantrel::smtp_client::managed {

Result<ManagedSendResult> execute_in(const std::filesystem::path& app_data, const std::filesystem::path& config_dir,
                                     const ManagedSendRequest& request, Transport& transport);

// The answer of a repeated call, from the stored receipt.
ManagedSendResult replay(db::Connection& conn, const std::filesystem::path& path, const ManagedSendRequest& request,
                         const Receipt& receipt);

// The row smtp_send_managed (argument "request", a ManagedCall).
std::vector<commands::Command> commands();

}  // namespace vantrel::smtp_client::managed
