// The SMTP transport of one sending account: our client configured for the account's server
// (host, port, implicit TLS or STARTTLS) and login, used for one submission or one test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/smtp_client/client.hpp"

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

}  // namespace vantrel::smtp_client
