/*
 * Turns an SmtpError into the short strings used for the user-facing kind, the diagnostic cause
 * and the message prefix. Server replies are split by their code; other failures are split by
 * category and by walking the cause chain nearest first. failure_text builds on
 * classify_smtp_error, while diagnostic_cause reads the chain itself, with io_cause naming the
 * input/output kinds it recognises.
 */
#include "mail/smtp_client/classify.hpp"

namespace vantrel::smtp_client {

namespace {

// Counting the failure itself, the loop reads at most 11 entries of causes (indices 0 to 10) and
// ignores any links beyond them.
constexpr size_t kLongestWalk = 12;  // links, the failure itself included

std::optional<std::string_view> io_cause(net::IoKind kind) {
    switch (kind) {
        case net::IoKind::PermissionDenied: return "permission_denied";
        case net::IoKind::ConnectionRefused: return "connection_refused";
        case net::IoKind::ConnectionReset: return "connection_reset";
        case net::IoKind::ConnectionAborted: return "connection_aborted";
        case net::IoKind::NotConnected: return "not_connected";
        case net::IoKind::BrokenPipe: return "broken_pipe";
        case net::IoKind::WouldBlock: return "would_block";
        case net::IoKind::TimedOut: return "timed_out";
        case net::IoKind::UnexpectedEof: return "unexpected_eof";
        // Kinds without a name here make diagnostic_cause report "other_io", unless a later link
        // decides otherwise.
        default: return std::nullopt;
    }
}

}  // namespace

std::string classify_smtp_error(const SmtpError& error) {
    switch (error.category) {
        case Category::Transient: return "transient";
        case Category::Permanent: {
            const uint16_t code = error.code.value_or(0);
            // Only these four codes count as authentication failures; a permanent error without a
            // code is read as 0 and stays "permanent".
            return code == 530 || code == 534 || code == 535 || code == 538 ? "auth" : "permanent";
        }
        case Category::Tls: return "tls";
        case Category::Connection: return "connect";
        default: break;
    }
    // Reached for Client, Shutdown, Network, Response and any other value; a timed-out Client or
    // Shutdown error is still reported as "network", and whatever is left becomes "client".
    if (error.timed_out()) return "network";
    if (error.category == Category::Network || error.category == Category::Response) return "network";
    return "client";
}

DiagnosticCause diagnostic_cause(const SmtpError& error) {
    if (error.category == Category::Transient || error.category == Category::Permanent)
        return {"smtp_response", error.code};
    std::string found = "unknown";
    // The failure itself is the first link and is neither an input/output nor a TLS error.
    for (size_t i = 0; i < error.causes.size() && i + 1 < kLongestWalk; ++i) {
        const Cause& link = error.causes[i];
        // The first TLS-library link, or the first input/output link with a known name, decides.
        // An unnamed input/output kind only marks "other_io" and the walk goes on, so a TLS link
        // after it still yields "tls".
        if (link.kind == Cause::Kind::TlsLibrary) return {"tls", std::nullopt};
        if (link.kind != Cause::Kind::Io) continue;
        if (auto known = io_cause(link.io)) return {std::string(*known), std::nullopt};
        found = "other_io";
    }
    // Falls back to the time-out check, which also sees links beyond the walk limit, and then to
    // the category.
    if (error.timed_out()) return {"timed_out", std::nullopt};
    if (error.category == Category::Tls) return {"tls", std::nullopt};
    return {found, std::nullopt};
}

std::string failure_text(const SmtpError& error, std::string_view phase) {
    const std::string kind = classify_smtp_error(error);
    const std::string_view prefix = kind == "auth"                ? "AUTH_FAILED"
                                    : phase == "transport_build" ? "SMTP relay"
                                                                 : "SMTP send";
    return std::string(prefix) + ": " + error.display();
}

}  // namespace vantrel::smtp_client
