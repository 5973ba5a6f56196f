// The two commands that talk to an SMTP server directly: smtp_send_mail builds one mail,
// submits it and files its archive copy (Bcc kept) in a Sent folder; smtp_test_connection
// connects, authenticates and sends NOOP. An accepted mail is never reported failed for its
// copy: a failed copy comes back beside it, with its bytes, so that it can be filed later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.hpp"
#include "mail/imap_client/sent_archive.hpp"
#include "mail/smtp_client/records.hpp"

namespace vantrel::smtp_client {

// How far the archive copy of an accepted mail got: exactly one of `appended_to` and
// `append_error` is set, and the outcome is "accepted" exactly when `appended_to` is.
struct SentCopyReport {
    std::optional<std::string> appended_to;
    std::optional<std::string> append_error;
    std::optional<std::string> archive_target;  // with a scope only
    AppendOutcome append_outcome = AppendOutcome::NotAttempted;
};

// Files the archive copy over a dedicated IMAP session: in the scope's Sent folder; without a
// scope in `append_folder` (trimmed) when it is not blank, falling back to the account's Sent
// folder when that APPEND was not attempted or refused; otherwise in the account's Sent folder.
SentCopyReport append_sent_copy(std::string_view login, std::string_view password, std::string_view bytes,
                                const std::optional<imap_client::SentScope>& scope,
                                const std::optional<std::string>& append_folder);

SendResult smtp_send_mail_blocking(const SendMailOptions& options, const std::optional<imap_client::SentScope>& scope);
SmtpTestResult smtp_test_connection_blocking(const SmtpTestOptions& options);

// The commands smtp_send_mail and smtp_test_connection.
std::vector<commands::Command> commands();

}  // namespace vantrel::smtp_client
