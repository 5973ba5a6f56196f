// The records of the managed send as they cross the command boundary: the call (a send or a
// reconciliation), the send request with the pending row's image and the sent-copy scope, and
// the result. Reading is strict: unknown keys are refused, every record is also read from an
// array of its values in declaration order, integers are signed 64-bit (the command layer
// refuses keys given twice). Also the request hash that binds a stored receipt to its request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "mail/imap_client/sent_archive.hpp"
#include "mail/smtp_client/records.hpp"

namespace vantrel::smtp_client::managed {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using imap_client::SentScope;

// The smtp_outbox row as the interface read it.
struct PendingImage {
    int64_t id = 0;
    std::string client_msg_id;
    std::string payload;
    int64_t retry_count = 0;
    std::string created_at;
    std::optional<std::string> send_at;
    std::optional<std::string> next_retry_at;
    std::optional<std::string> attempt_token;

    bool operator==(const PendingImage&) const = default;
};

struct ManagedSendRequest {
    std::string expected_db_path;
    std::string school_id;
    std::string attempt_token;
    PendingImage pending;
    SendMailOptions message;
    std::optional<SentScope> sent_scope;  // the ManagedSentScope
    std::string sent_payload;
};

struct ReconcileRequest {
    std::string expected_db_path;
    std::string school_id;
};

// {"send": ManagedSendRequest} or {"reconcile": ReconcileRequest}.
struct ManagedCall {
    std::variant<ManagedSendRequest, ReconcileRequest> call;
};

void from_json(const Json& j, PendingImage& out);
void from_json(const Json& j, ManagedSendRequest& out);
void from_json(const Json& j, ReconcileRequest& out);
void from_json(const Json& j, ManagedCall& out);
// The sent-copy scope with exactly the keys "role" and "schoolRoot".
SentScope managed_scope_from_json(const Json& j);

// The lower-case hexadecimal SHA-256 of the request's canonical JSON text (every key but the
// attempt token, objects with their keys in ascending byte order, compact).
std::string request_hash(const ManagedSendRequest& request);
// That canonical text.
std::string canonical_request_text(const ManagedSendRequest& request);

struct ManagedSendResult {
    std::string attempt_token;
    std::optional<std::string> message_id;
    std::string smtp_outcome = "unknown";
    std::optional<std::string> archive_outcome;
    bool reserved = false;
    bool receipt_committed = false;
    bool outbox_projected = false;
    std::optional<std::string> appended_to;
    std::optional<std::string> error;
    std::optional<std::string> error_kind;
    std::optional<SmtpDiagnostic> smtp_diagnostic;
};
// Keys in declaration order; message_id and archive_outcome written as null when none, the
// four last keys left out when none.
OrderedJson to_json(const ManagedSendResult& r);

}  // namespace vantrel::smtp_client::managed
