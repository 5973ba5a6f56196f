/*
 * Submits a prepared mail for the managed send and sorts a failed submission into not attempted,
 * rejected or unknown. The password resolved here is kept for the Sent copy of the same call.
 */
#include "mail/smtp_client/managed/network.hpp"

#include "keychain/keychain.hpp"
#include "mail/smtp_client/transport.hpp"

namespace vantrel::smtp_client::managed {

SubmitOutcome::Case classify_failure(const SendResult& f) {
    using Case = SubmitOutcome::Case;
    // A failure while building the transport counts as not attempted, whatever its kind.
    if (f.smtp_diagnostic && f.smtp_diagnostic->phase == "transport_build") return Case::NotAttempted;
    if (!f.error_kind) return Case::Unknown;
    const std::string& kind = *f.error_kind;
    if (kind == "tls" || kind == "auth" || kind == "connect") return Case::NotAttempted;
    // rfind at position 0 is a prefix test: only client errors starting with that text count as
    // never sent.
    if (kind == "client" && f.error && f.error->rfind("SMTP send: internal client error", 0) == 0) return Case::NotAttempted;
    if (kind == "permanent" || kind == "transient") return Case::Rejected;
    return Case::Unknown;
}

SubmitOutcome Network::submit(const SendMailOptions& options, const PreparedMail& prepared) {
    using Case = SubmitOutcome::Case;
    auto password = keychain::resolve_password(options.email, options.password);
    if (!password) return {Case::NotAttempted, SendResult::fail(password.error(), "client")};
    auto transport = smtp_mailer(options, password.value());
    if (!transport) return {Case::NotAttempted, std::move(transport).error()};
    // The password is kept only once a transport exists, so earlier failures leave password()
    // empty.
    password_ = password.value();
    if (auto failure = send_with(transport.value(), prepared.message)) {
        const Case c = classify_failure(*failure);
        return {c, std::move(*failure)};
    }
    return {Case::Accepted, {}};
}

}  // namespace vantrel::smtp_client::managed
