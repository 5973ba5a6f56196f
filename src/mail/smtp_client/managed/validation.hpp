// What is judged of a send request before any database is opened: the attempt token, the
// identifiers, the sent payload, and that the mail to build is the queued one (texts,
// recipients, files). Refusals are codes; those the user can act on become a "not_attempted"
// result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/smtp_client/managed/records.hpp"
#include "util/result.hpp"

namespace vantrel::smtp_client::managed {

// The queued payload as a parsed JSON object, or the first refusal code.
Result<Json> validate(const ManagedSendRequest& request);

// Nothing, or "smtp_attachment_mismatch".
Result<Unit> validate_attachments(const std::vector<AttachmentInput>& attachments, const Json& payload);

// Non-blank (Unicode white space) and at most 512 UTF-16 units, counted untrimmed.
bool bounded_identifier(std::string_view text);

// The base result of the request: its token, outcome "unknown", nothing else.
ManagedSendResult base_result(const ManagedSendRequest& request);

// A refusal the user can act on as a "not_attempted" result with its error kind; any other
// code unchanged, as the command's error.
Result<ManagedSendResult> refused(const ManagedSendRequest& request, const std::string& code);

}  // namespace vantrel::smtp_client::managed
