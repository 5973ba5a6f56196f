// The fallback of a mailing-list unsubscribe sent by mail. The interface queues the unsubscribe
// message to the list's mailto target with, in its payload, a second message for the list's
// sender ("unsubscribe_fallback"). When the target proves unusable (the send failed with kind
// "permanent", "transient" or "recipients", or a bounce named it as permanently undeliverable)
// `queue_unsubscribe_fallback` queues that second message once, as a new pending row, links the
// two rows through their payloads and, after a failed send, closes the parent as replaced.
//
// One immediate write transaction per call; every check that does not hold declines (not
// handled, nothing written) so that the interface carries on with its ordinary failure handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace vantrel::mail_unsubscribe {

using Json = nlohmann::json;

// The command's one argument, "opts": an object with camelCase keys, unknown ones ignored.
// Every key but `accountEmail` may be absent; the optional texts may also be null.
struct UnsubscribeFallbackOptions {
    std::optional<std::string> client_msg_id;       // clientMsgId: the send-failure road
    std::optional<std::string> expected_payload;    // expectedPayload
    std::optional<std::string> error_kind;          // errorKind
    std::optional<std::string> error;               // error
    std::optional<std::string> original_message_id; // originalMessageId: the bounce road
    std::vector<std::string> failed_recipients;     // failedRecipients (absent: empty)
    std::string account_email;                      // accountEmail
    std::optional<std::string> sender_identity;     // senderIdentity
    std::optional<std::string> expected_db_path;    // expectedDbPath
    std::optional<std::string> attempt_token;       // attemptToken
    std::optional<std::string> expected_status;     // expectedStatus (absent: "sending")
};
// Refusals (json_record::ShapeError): not an object, `accountEmail` missing, a value of the
// wrong type.
void from_json(const Json& j, UnsubscribeFallbackOptions& out);

// (false, false, null) not handled; (true, false, id) queued earlier; (true, true, id) queued now.
struct UnsubscribeFallbackResult {
    bool handled = false;
    bool queued = false;
    std::optional<std::string> client_msg_id;
    bool operator==(const UnsubscribeFallbackResult&) const = default;
};
// Keys "handled", "queued", "client_msg_id", in that order.
nlohmann::ordered_json to_json(const UnsubscribeFallbackResult& r);

// The value of `key` when it is a JSON string, else "" (absent, null, another type, or `object`
// not an object).
std::string text(const Json& object, std::string_view key);

// The trimmed text in ASCII lower case when it is one bare address (local part, "@", domain) as
// the SMTP client reads it and holds no tab, line feed, form feed, carriage return, space, ",",
// ";", "<" or ">"; nothing otherwise.
std::optional<std::string> email(std::string_view text);

// Trimmed, then every leading "<" and every trailing ">" removed (not trimmed again).
std::string message_id(std::string_view text);

// The fallback for the parent the options name, on an open connection outside any transaction.
// Errors: "begin tx: {}", the database's texts, "queue unsubscribe fallback: {}" (the insert),
// "unsubscribe_fallback_parent_changed"; each leaves the database as it was.
Result<UnsubscribeFallbackResult> queue_fallback(db::Connection& conn, const UnsubscribeFallbackOptions& options);

// The command's blocking work: opens the active space's database (created when missing) or,
// with `expectedDbPath`, the registered database it names ("database_scope_changed",
// "database_missing"), then queue_fallback.
Result<UnsubscribeFallbackResult> queue_unsubscribe_fallback_blocking(const UnsubscribeFallbackOptions& options);

std::vector<commands::Command> commands();

}  // namespace vantrel::mail_unsubscribe
