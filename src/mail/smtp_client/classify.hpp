// How a failure of our SMTP client is told to the user and to the logs: its kind ("transient",
// "auth", "permanent", "tls", "connect", "network" or "client"), and the finer cause of the
// diagnostic record ("smtp_response", an input/output kind, "tls", "other_io" or "unknown").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/smtp_client/client.hpp"

namespace vantrel::smtp_client {

inline constexpr std::string_view kEngineVersion = "2.0.0";

std::string classify_smtp_error(const SmtpError& error);

struct DiagnosticCause {
    std::string cause;
    std::optional<uint16_t> status_code;  // the reply code of a server reply
};
DiagnosticCause diagnostic_cause(const SmtpError& error);

// "AUTH_FAILED" for the kind "auth", else "SMTP relay" while building the transport, else
// "SMTP send"; then ": " and the client's text.
std::string failure_text(const SmtpError& error, std::string_view phase);

}  // namespace vantrel::smtp_client
