/*
 * Sends one mail straight to an SMTP server, files its archive copy over IMAP, and tests an SMTP
 * connection. smtp_send_mail_blocking prepares the mail, resolves the password, builds the
 * transport and submits the mail. Only after the server accepts it does append_sent_copy choose
 * where to file the copy: the scope's Sent folder, an explicit folder with a fallback, or the
 * account's Sent folder. report_of folds that IMAP result into a SentCopyReport, and a failed copy
 * leaves the send successful. smtp_test_connection_blocking takes host, port and TLS from the
 * options over the account config, refuses non-academic hosts first, and reports the NOOP result.
 */
#include "mail/smtp_client/direct_send.hpp"

#include <cstdio>

#include "config/build_settings.hpp"
#include "keychain/keychain.hpp"
#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/connect.hpp"
#include "mail/imap_client/detect_school.hpp"
#include "mail/imap_client/options.hpp"
#include "mail/smtp_client/classify.hpp"
#include "mail/smtp_client/prepare.hpp"
#include "mail/smtp_client/transport.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client {

namespace {

using operation_contract::EffectOutcome;

// Whitespace-only counts as blank, so an option of "  " falls back to the account default exactly
// as an absent one does.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// On success only appended_to and an Accepted outcome are set. On failure the message is logged
// and copied into append_error, and the outcome is taken from the failure. archive_target is kept
// only when with_target is true, which only the scoped path passes.
SentCopyReport report_of(imap_client::ArchiveResult<std::string> result, bool with_target) {
    SentCopyReport r;
    if (result) {
        r.appended_to = std::move(result.value());
        r.append_outcome = EffectOutcome::Accepted;
        return r;
    }
    auto& failure = result.error();
    std::fprintf(stderr, "[smtp_send_mail] APPEND vers Envoyés échoué (mail envoyé OK) : %s\n", failure.message.c_str());
    r.append_error = failure.message;
    if (with_target) r.archive_target = failure.target;
    r.append_outcome = failure.outcome;
    return r;
}

imap_client::ArchiveResult<std::string> append_in_scope(std::string_view login, std::string_view password,
                                                        std::string_view bytes, const imap_client::SentScope& scope) {
    // Opens a session for this copy alone. A failed login becomes a NotAttempted failure with no
    // target, and no folder lookup runs.
    auto session = imap_client::session::login(login, password);
    if (!session) return imap_client::archive_failure(session.error(), std::nullopt, EffectOutcome::NotAttempted);
    auto folder = imap_client::detect_school::detect_scoped_sent_folder(session.value(), scope);
    imap_client::ArchiveResult<std::string> result =
        folder ? imap_client::sent_archive::append_archive(session.value(), folder.value(), bytes)
               : imap_client::archive_failure(folder.error(), std::nullopt, EffectOutcome::NotAttempted);
    // Logout runs after the result is computed, so the session is closed whether the APPEND
    // succeeded or failed. The result is returned untouched.
    imap_client::detect_school::logout_quietly(session.value());
    return result;
}

// The refusal of a server outside the academic allow rule, naming what is accepted.
std::string refused_host(std::string_view host) {
    // The message names the accepted ministry domain and the academy prefix followed by an
    // ellipsis, repeated for each overseas suffix.
    const std::string ministry = config::settings::kMailMinistryDomain;
    const std::string academy = std::string(config::settings::kMailAcademyPrefix) + "…";
    return text::fill("Serveur de {} refusé : « {} » n'est pas un serveur de messagerie académique.",
                      {"envoi", host}) +
           " Attendu : " +
           text::fill("un serveur du domaine {} ou d'un domaine d'académie {}.fr (outre-mer : {}.nc, {}.pf, {}.wf)",
                      {ministry, academy, academy, academy, academy}) +
           ". Corrigez-le dans les paramètres avancés.";
}

// Adapts the command argument to smtp_send_mail_blocking, passing its message and optional scope.
SendResult send_request(const SendMailRequest& request) {
    return smtp_send_mail_blocking(request.message, request.sent_scope);
}

}  // namespace

SentCopyReport append_sent_copy(std::string_view login, std::string_view password, std::string_view bytes,
                                const std::optional<imap_client::SentScope>& scope,
                                const std::optional<std::string>& append_folder) {
    namespace detect = imap_client::detect_school;
    // A scope takes precedence: when both a scope and append_folder are given, the folder is
    // ignored.
    if (scope) return report_of(append_in_scope(login, password, bytes, *scope), true);
    if (append_folder && !blank(*append_folder)) {
        auto filed = detect::append_to_folder(login, password, bytes, text::trim(*append_folder));
        // Only a NotAttempted or Rejected outcome leads to a second APPEND into the account's Sent
        // folder. Any other failure outcome is reported as it is, without a second attempt.
        if (!filed && (filed.error().outcome == EffectOutcome::NotAttempted ||
                       filed.error().outcome == EffectOutcome::Rejected)) {
            std::fprintf(stderr, "[smtp_send_mail] APPEND refusé vers « %s », repli sur Envoyés : %s\n",
                         append_folder->c_str(), filed.error().message.c_str());
            filed = detect::append_to_sent(login, password, bytes);
        }
        // The fallback's result replaces the first one, so the report describes the last APPEND
        // tried.
        return report_of(std::move(filed), false);
    }
    return report_of(detect::append_to_sent(login, password, bytes), false);
}

// Order matters: preparation, password and transport failures all return before anything is sent.
// A refused submission also returns before any IMAP work, so a copy is filed only for an accepted
// mail.
SendResult smtp_send_mail_blocking(const SendMailOptions& options, const std::optional<imap_client::SentScope>& scope) {
    auto prepared = prepare_smtp_mail(options);
    if (!prepared) return std::move(prepared).error();
    auto password = keychain::resolve_password(options.email, options.password);
    if (!password) return SendResult::fail(password.error(), "client");
    auto transport = smtp_mailer(options, password.value());
    if (!transport) return std::move(transport).error();
    // send_with yields a value only on failure, and that value is returned as the send's result.
    if (auto refused = send_with(transport.value(), prepared.value().message)) return std::move(*refused);

    // The archive bytes, not the submitted message, are what is filed and what is returned on a
    // failed copy.
    const std::string& archive = prepared.value().archive.bytes;
    SentCopyReport copy = append_sent_copy(options.email, password.value(), archive, scope, options.append_folder);
    SendResult r;
    r.ok = true;
    r.message_id = prepared.value().message_id;
    r.appended_to = std::move(copy.appended_to);
    r.archive_target = std::move(copy.archive_target);
    r.append_outcome = copy.append_outcome;
    // The base64 archive is attached only when the copy failed, so the caller can file it later.
    // r.ok stays true either way.
    if (copy.append_error) {
        r.append_error = std::move(copy.append_error);
        r.archive_mime_base64 = text::base64_encode(archive);
    }
    return r;
}

SmtpTestResult smtp_test_connection_blocking(const SmtpTestOptions& options) {
    const auto config = account_config::for_login(options.email);
    // An explicit non-blank security option wins and means implicit TLS only when it equals "ssl"
    // after trimming and lowercasing. For example, " SSL " gives true and "starttls" gives false.
    // Otherwise the account config decides.
    const bool ssl = options.smtp_security && !blank(*options.smtp_security)
                         ? text::to_lower_ascii(text::trim(*options.smtp_security)) == "ssl"
                         : is_implicit_tls(config.smtp_security);
    const std::string host = options.smtp_host && !blank(*options.smtp_host) ? *options.smtp_host : config.smtp_host;
    // A port of 0, or no port, falls back to the configured port.
    const uint16_t port = options.smtp_port.value_or(0) != 0 ? *options.smtp_port : config.smtp_port;
    auto failed = [](std::string error, std::string kind) {
        return SmtpTestResult{false, std::move(error), std::move(kind)};
    };
    // The host check comes before the password lookup, so a refused host never reaches the
    // keychain.
    if (!account_config::is_allowed_academic_host(host)) return failed(refused_host(host), "client");
    auto password = keychain::resolve_password(options.email, options.password);
    if (!password) return failed(password.error(), "client");
    auto transport = configure(host, port, ssl, options.email, password.value());
    if (!transport) return failed("SMTP relay: " + transport.error().display(), classify_smtp_error(transport.error()));
    const auto outcome = transport.value().client.test_connection();
    if (outcome.error) {
        const std::string kind = classify_smtp_error(*outcome.error);
        // Authentication failures get an "AUTH_FAILED: " prefix; other kinds keep the plain
        // display text.
        return failed(kind == "auth" ? "AUTH_FAILED: " + outcome.error->display() : outcome.error->display(), kind);
    }
    // A connection that succeeded but whose NOOP was not accepted is reported with kind "client".
    if (!outcome.noop_ok) return failed("Le serveur SMTP a refusé le NOOP de test", "client");
    return SmtpTestResult{true, std::nullopt, std::nullopt};
}

// smtp_send_mail goes through send_request; smtp_test_connection is registered directly.
std::vector<commands::Command> commands() {
    return {
        imap_client::options::command("smtp_send_mail", "smtp_client", "SendResult", send_request),
        imap_client::options::command("smtp_test_connection", "smtp_client", "SmtpTestResult",
                                      smtp_test_connection_blocking),
    };
}

}  // namespace vantrel::smtp_client
