/*
 * Reads from the space database: one smtp_outbox row as an OutboxImage, the database clock, and
 * one settings value. Every failure to prepare, bind, step or read a column in a function maps to
 * that function's single error code.
 */
#include "mail/smtp_client/managed/outbox.hpp"

#include "mail/smtp_client/managed/sql_values.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client::managed {

Result<std::optional<OutboxImage>> read_outbox(db::Connection& conn, int64_t id) {
    const Error unavailable = err("smtp_outbox_unavailable");
    auto s = conn.prepare(
        "SELECT id,client_msg_id,payload,retry_count,created_at,send_at,next_retry_at,attempt_token, "
        "status,claimed_at,provider_msg_id,processed_at,error_kind,error_message,seen_at FROM smtp_outbox WHERE id=?1");
    if (!s || !s.value().bind_int64(1, id)) return unavailable;
    auto row = s.value().step();
    if (!row) return unavailable;
    // An id with no row gives an empty optional, not an error.
    if (!row.value()) return std::optional<OutboxImage>{};
    using namespace sql_values;
    const auto& st = s.value();
    OutboxImage o;
    // Columns are read by position in SELECT order. A single column that cannot be read fails the
    // whole row with smtp_outbox_unavailable.
    const bool ok = integer(st, 0, o.id) && text(st, 1, o.client_msg_id) && text(st, 2, o.payload) &&
                    integer(st, 3, o.retry_count) && text(st, 4, o.created_at) && optional_text(st, 5, o.send_at) &&
                    optional_text(st, 6, o.next_retry_at) && optional_text(st, 7, o.attempt_token) &&
                    text(st, 8, o.status) && optional_text(st, 9, o.claimed_at) &&
                    optional_text(st, 10, o.provider_msg_id) && optional_text(st, 11, o.processed_at) &&
                    optional_text(st, 12, o.error_kind) && optional_text(st, 13, o.error_message) &&
                    optional_text(st, 14, o.seen_at);
    if (!ok) return unavailable;
    return std::optional<OutboxImage>{std::move(o)};
}

Result<std::string> sqlite_now(db::Connection& conn) {
    const Error unavailable = err("smtp_clock_unavailable");
    // SQLite's datetime('now') gives UTC as "YYYY-MM-DD HH:MM:SS", so timestamps come from the
    // database's clock and format.
    auto s = conn.prepare("SELECT datetime('now')");
    if (!s) return unavailable;
    auto row = s.value().step();
    std::string now;
    if (!row || !row.value() || !sql_values::text(s.value(), 0, now)) return unavailable;
    return now;
}

Result<std::string> read_setting(db::Connection& conn, std::string_view key) {
    const Error unavailable = err("smtp_scope_unavailable");
    auto s = conn.prepare("SELECT value FROM settings WHERE key=?1");
    if (!s || !s.value().bind_text(1, key)) return unavailable;
    auto row = s.value().step();
    if (!row) return unavailable;
    // A missing key, a NULL value and a blank value all come back as an empty string; other values
    // are trimmed.
    if (!row.value()) return std::string();
    std::optional<std::string> value;
    if (!sql_values::optional_text(s.value(), 0, value)) return unavailable;
    return std::string(text::trim(value.value_or("")));
}

}  // namespace vantrel::smtp_client::managed
