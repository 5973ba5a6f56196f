// The records of the mail-sending commands: one outgoing mail and its files as the interface
// sends them, the connection test's options, and the results of a send. Reading is strict
// (missing required keys, wrong types and null outside the nullable keys are refused with
// json_record::ShapeError; the command layer refuses keys given twice); unknown keys are
// ignored. The written form of a mail never carries its password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/imap_client/sent_archive.hpp"
#include "operation_contract/settlement.hpp"

namespace vantrel::smtp_client {

using Json = nlohmann::json;

// "not_attempted", "rejected", "accepted", "unknown".
using AppendOutcome = operation_contract::EffectOutcome;

struct AttachmentInput {
    std::string filename;
    std::string content_type;
    std::string content_base64;
    std::optional<std::string> content_id;
    bool is_inline = false;
};

struct SendMailOptions {
    std::string email;
    std::string password;
    std::string from_email;
    std::optional<std::string> from_name;
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string body_text;
    std::string body_html;
    std::vector<AttachmentInput> attachments;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::optional<std::string> append_folder;
};

// Object form (keys as listed) or array form (values in declaration order).
void from_json(const Json& j, AttachmentInput& out);
void from_json(const Json& j, SendMailOptions& out);

// The written form: 13 keys in ascending order, no "password", absent values as null.
Json written_form(const SendMailOptions& options);
Json written_form(const AttachmentInput& attachment);

// The direct send's argument: {"scoped": {"message", "sentScope"}} or a plain SendMailOptions.
struct SendMailRequest {
    SendMailOptions message;
    std::optional<imap_client::SentScope> sent_scope;
};
// Neither form: "data did not match any variant of untagged enum SendMailRequest".
void from_json(const Json& j, SendMailRequest& out);

struct SmtpTestOptions {
    std::string email;
    std::string password;
    std::optional<std::string> smtp_host;
    std::optional<uint16_t> smtp_port;
    std::optional<std::string> smtp_security;
};
void from_json(const Json& j, SmtpTestOptions& out);

struct SmtpDiagnostic {
    std::string phase;     // "transport_build" or "smtp_send"
    std::string cause;
    uint16_t port = 0;
    std::string security;  // "ssl" or "starttls"
    uint64_t elapsed_ms = 0;
    std::optional<uint16_t> status_code;
    std::string engine_version = "2.0.0";
};
// Keys in declaration order, status_code written as null when none.
nlohmann::ordered_json to_json(const SmtpDiagnostic& d);

struct SendResult {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> error_kind;
    std::optional<std::string> message_id;
    std::optional<std::string> appended_to;
    std::optional<std::string> append_error;
    std::optional<std::string> archive_target;
    std::optional<AppendOutcome> append_outcome;
    std::optional<std::string> archive_mime_base64;
    std::optional<SmtpDiagnostic> smtp_diagnostic;

    // A failure with only its error and kind.
    static SendResult fail(std::string error, std::string kind);
};
// Keys in declaration order; every key but "ok" left out when none.
nlohmann::ordered_json to_json(const SendResult& r);

struct SmtpTestResult {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> error_kind;
};
nlohmann::ordered_json to_json(const SmtpTestResult& r);

}  // namespace vantrel::smtp_client
