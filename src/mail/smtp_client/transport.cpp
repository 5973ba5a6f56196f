/*
 * Builds the SMTP transport for an account and sends one prepared message through it, turning each
 * SmtpError into a SendResult that carries a diagnostic. smtp_mailer looks up host, port and
 * security in account_config by login, calls configure and times it. send_with turns the envelope
 * into texts, submits, and on refusal builds a result of the same shape with phase "smtp_send".
 * Both go through smtp_failure_result, which records the error text, its class from
 * classify_smtp_error, the port, the security and the elapsed milliseconds.
 */
#include "mail/smtp_client/transport.hpp"

#include <chrono>

#include "mail/imap_client/account_config.hpp"
#include "mail/smtp_client/classify.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client {

// Only "ssl", in any ASCII case, means implicit TLS. Every other value, including an empty one,
// gives STARTTLS.
bool is_implicit_tls(std::string_view security) { return text::to_lower_ascii(security) == "ssl"; }

Expected<Transport, SmtpError> configure(const std::string& host, uint16_t port, bool ssl, std::string login,
                                         std::string password) {
    auto client = SmtpClient::build(host, ssl ? Security::ImplicitTls : Security::StartTls);
    if (!client) return fail(std::move(client).error());
    client.value().set_port(port);
    client.value().set_credentials(std::move(login), std::move(password));
    return Transport{std::move(client.value()), port, ssl};
}

std::optional<std::string> long_recipient_error(const SmtpError& error, const std::vector<std::string>& recipients) {
    const std::string kind = classify_smtp_error(error);
    // Only permanent or transient failures are rewritten; any other class keeps the ordinary text.
    if (kind != "permanent" && kind != "transient") return std::nullopt;
    for (const auto& to : recipients) {
        const auto at = to.rfind('@');
        // The local part runs up to the last '@', or is the whole text when there is no '@'. When
        // the error has no code, the code is shown as 0.
        const size_t local = at == std::string::npos ? to.size() : at;
        if (local > 64)
            return text::fill("SMTP_LONG_RECIPIENT({}): {}", {std::to_string(error.code.value_or(0)), error.display()});
    }
    return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

uint64_t millis_since(Clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

SendResult smtp_failure_result(const SmtpError& error, std::string_view phase, uint16_t port, bool ssl,
                               uint64_t elapsed_ms) {
    SendResult r = SendResult::fail(failure_text(error, phase), classify_smtp_error(error));
    const DiagnosticCause cause = diagnostic_cause(error);
    SmtpDiagnostic d;
    d.phase = std::string(phase);
    d.cause = cause.cause;
    d.port = port;
    d.security = ssl ? "ssl" : "starttls";
    d.elapsed_ms = elapsed_ms;
    d.status_code = cause.status_code;
    d.engine_version = std::string(kEngineVersion);
    r.smtp_diagnostic = std::move(d);
    return r;
}

// The login comes from options.email, but the password is the separate argument, not
// options.password.
Expected<Transport, SendResult> smtp_mailer(const SendMailOptions& options, const std::string& password) {
    std::string login = options.email;
    const auto config = account_config::for_login(login);
    const bool ssl = is_implicit_tls(config.smtp_security);
    // The timer starts after the account lookup, so elapsed_ms covers only configure.
    const auto start = Clock::now();
    auto transport = configure(config.smtp_host, config.smtp_port, ssl, std::move(login), password);
    if (!transport)
        return fail(smtp_failure_result(transport.error(), "transport_build", config.smtp_port, ssl, millis_since(start)));
    return std::move(transport.value());
}

std::optional<SendResult> send_with(Transport& transport, const OutgoingMessage& message) {
    const auto start = Clock::now();
    SmtpEnvelope envelope;
    envelope.from = message.envelope.from.text();
    envelope.to.reserve(message.envelope.to.size());
    for (const auto& to : message.envelope.to) envelope.to.push_back(to.text());
    auto refused = transport.client.send(envelope, message.bytes);
    // When nothing is refused, the message was sent and no result is returned, rather than a
    // success record.
    if (!refused) return std::nullopt;
    SendResult r = smtp_failure_result(*refused, "smtp_send", transport.port, transport.ssl, millis_since(start));
    // The long-recipient text replaces only error; the kind and the diagnostic stay as classified.
    if (auto long_text = long_recipient_error(*refused, envelope.to)) r.error = std::move(*long_text);
    return r;
}

}  // namespace vantrel::smtp_client
