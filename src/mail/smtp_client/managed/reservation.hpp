// The departure of one attempt: in one immediate transaction the queued row is claimed
// (compare-and-set on what the interface saw) and the opening receipt, outcome "unknown", is
// inserted; everything is read back before the commit. A token that already has a receipt is
// handed back for replay.
#pragma once

#include <string>
#include <variant>

#include "db/sqlite.hpp"
#include "mail/smtp_client/managed/receipt.hpp"
#include "mail/smtp_client/managed/records.hpp"

namespace vantrel::smtp_client::managed {

struct Reserved {
    Receipt opening;
};
struct Replay {
    Receipt stored;
};
struct Refusal {
    std::string code;
};
using Departure = std::variant<Reserved, Replay, Refusal>;

Departure reserve_departure(db::Connection& conn, const ManagedSendRequest& request, const std::string& request_hash,
                            const std::string& message_id, const Json& payload);

}  // namespace vantrel::smtp_client::managed
