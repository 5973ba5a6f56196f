// The single-statement readers of the managed send: an smtp_outbox row as an image of its
// fifteen columns, the database clock, and a setting of the space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "mail/smtp_client/managed/records.hpp"
#include "util/result.hpp"

namespace vantrel::smtp_client::managed {

// The eight values of a PendingImage, then the row's other seven columns.
struct OutboxImage : PendingImage {
    std::string status;
    std::optional<std::string> claimed_at;
    std::optional<std::string> provider_msg_id;
    std::optional<std::string> processed_at;
    std::optional<std::string> error_kind;
    std::optional<std::string> error_message;
    std::optional<std::string> seen_at;

    bool operator==(const OutboxImage&) const = default;
};

// The row, nothing when there is none, or "smtp_outbox_unavailable".
Result<std::optional<OutboxImage>> read_outbox(db::Connection& conn, int64_t id);

// "SELECT datetime('now')", or "smtp_clock_unavailable".
Result<std::string> sqlite_now(db::Connection& conn);

// The setting's value trimmed (empty when missing or NULL), or "smtp_scope_unavailable".
Result<std::string> read_setting(db::Connection& conn, std::string_view key);

}  // namespace vantrel::smtp_client::managed
