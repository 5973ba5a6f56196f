// The SMTP transport of one sending account: our client configured for the account's server
// (host, port, implicit TLS or STARTTLS) and login, used for one submission or one test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/smtp_client/client.hpp"
#include "mail/smtp_client/prepare.hpp"
#include "mail/smtp_client/records.hpp"

namespace vantrel::smtp_client {

// Implicit TLS when the configured security is exactly "ssl", ASCII case ignored; anything
// else (blanks included) means STARTTLS.
bool is_implicit_tls(std::string_view security);

struct Transport {
    SmtpClient client;
    uint16_t port = 0;
    bool ssl = false;
};

// The client for `host` with the port and the credentials set. Error: the TLS settings cannot
// be built (category Tls); nothing reaches the network.
Expected<Transport, SmtpError> configure(const std::string& host, uint16_t port, bool ssl, std::string login,
                                         std::string password);

// The long-recipient rule of a refused submission: for the first recipient whose local part
// (before the last at sign) is longer than 64 bytes, "SMTP_LONG_RECIPIENT({code}): {text}";
// nothing when none is that long or the failure is not of the kind "permanent" or "transient".
std::optional<std::string> long_recipient_error(const SmtpError& error, const std::vector<std::string>& recipients);

// The failure record of the client's failure: "{prefix}: {text}" (prefix "AUTH_FAILED" for the
// kind "auth", else "SMTP relay" while building the transport, else "SMTP send"), its kind, and
// the diagnostic of the phase ("transport_build" or "smtp_send"), port, security and time.
SendResult smtp_failure_result(const SmtpError& error, std::string_view phase, uint16_t port, bool ssl,
                               uint64_t elapsed_ms);

// The transport of the account `options.email` (only that key is read) with its configured
// server, port and security. Error: the failure record of phase "transport_build".
Expected<Transport, SendResult> smtp_mailer(const SendMailOptions& options, const std::string& password);

// Submits the message with its own envelope over a connection of its own. Nothing on success;
// otherwise the failure record of phase "smtp_send", with the long-recipient rule applied.
std::optional<SendResult> send_with(Transport& transport, const OutgoingMessage& message);

}  // namespace vantrel::smtp_client
