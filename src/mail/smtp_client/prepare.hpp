// One compose record into the message that is submitted (no Bcc header), its archive copy
// (Bcc kept) and their Message-ID; or the French reason why it cannot be sent, before any
// network work. Also the one recipient grammar of the sending code.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/mime/address.hpp"
#include "formats/mime/build.hpp"
#include "mail/smtp_client/records.hpp"
#include "util/expected.hpp"

namespace vantrel::smtp_client {

using mime::MailAddress;
using mime::Mailbox;
using mime::split_recipients_field;

// The SMTP envelope: the sender's address, then every recipient's (To, Cc, Bcc, in field
// order, repeats kept).
struct Envelope {
    MailAddress from;
    std::vector<MailAddress> to;
};

// A message ready for SMTP or IMAP: its bytes (CR LF line ends, 7-bit) and its envelope.
struct OutgoingMessage {
    std::string bytes;
    Envelope envelope;
};

struct PreparedMail {
    OutgoingMessage message;  // to submit: no Bcc header
    OutgoingMessage archive;  // to file in a Sent folder: Bcc header kept
    std::string message_id;   // angle brackets included
};

// Advanced by one for every Message-ID generated in the process.
extern std::atomic<uint64_t> MESSAGE_ID_COUNTER;

// "<{nanoseconds since the epoch}.{process id}.{counter}@{domain}>", the domain being what
// follows the last "@" of the sender address ("localhost" when nothing does); advances the
// counter.
std::string generate_message_id(std::string_view from_email);

// Failures are SendResult::fail with kind "client" or "recipients".
Expected<PreparedMail, SendResult> prepare_smtp_mail(const SendMailOptions& options);

// The mailboxes of a recipient field, or the text listing its unreadable entries
// ("« a », « b »"). A blank field gives no mailbox.
std::variant<std::vector<Mailbox>, std::string> parse_addresses_strict(std::string_view field);

// An address whose local part is longer than 64 bytes (and the whole under 255), with its
// display name when given; none otherwise.
std::optional<Mailbox> parse_long_mailbox(std::string_view address, std::optional<std::string_view> display_name);

// The bare addresses of a recipient field, ASCII lower-cased, in order, repeats kept.
std::vector<std::string> recipient_addresses(std::string_view field);

// The text body made from HTML: tags dropped (line ends for br, hr and the ends of blocks),
// six entities decoded, at most two line ends in a row, trimmed.
std::string html_to_text_body(std::string_view html);

// The body tree: alternative(text, html), inside related with the inline parts, inside mixed
// with the attached files. Error "base64 {file}: {reason}".
Result<mime::OutgoingPart> build_body(const SendMailOptions& options);

// Every leading and trailing "<" and ">" removed.
std::string strip_angle_brackets(std::string_view content_id);

}  // namespace vantrel::smtp_client
