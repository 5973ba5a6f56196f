// Building outgoing MIME messages on GMime 3: a tree of parts, the top-level headers, and the
// message bytes. Every part leaves in 7 bits (quoted-printable or base64 as the content needs)
// with CR LF line ends; header values are folded and encoded by the builder, and CR, LF and
// NUL in a value taken from outside become spaces, so no value can start a header of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/mime/address.hpp"
#include "util/result.hpp"

namespace vantrel::mime {

// One node of a message body: a multipart container or a single part.
struct OutgoingPart {
    enum class Kind { Multipart, Single };
    Kind kind = Kind::Single;
    // Multipart: "alternative", "related", "mixed".
    std::string multipart_subtype;
    std::vector<OutgoingPart> children;
    // Single: its content type (a type that parses), its bytes, and for a file its name
    // (disposition attachment) or its content id (written "<{}>", disposition inline).
    std::string content_type;
    std::string body;
    std::optional<std::string> filename;
    std::optional<std::string> content_id;

    static OutgoingPart multipart(std::string subtype, std::vector<OutgoingPart> children);
    static OutgoingPart text(std::string content_type, std::string body);
    static OutgoingPart attachment(std::string filename, std::string bytes, std::string content_type);
    static OutgoingPart inline_part(std::string content_id, std::string bytes, std::string content_type);
};

// Whether `text`, exactly as given, is a MIME type "type/subtype" with optional parameters.
bool parses_as_content_type(std::string_view text);

// The top-level headers, in the order they are written. A Mailbox list gives one header
// holding all its mailboxes; an empty list no header.
struct OutgoingHeaders {
    Mailbox from;
    std::string message_id;  // angle brackets included
    std::vector<Mailbox> to, cc, bcc;
    // Raw headers written after the recipients (name, value as is).
    std::vector<std::pair<std::string, std::string>> raw;
    std::string subject;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    // The Date header, as seconds since the epoch (written in UTC).
    int64_t date_unix_seconds = 0;
};

// The message bytes: the headers above, "MIME-Version: 1.0", the Date, then the body tree.
// The Bcc header is left out unless `keep_bcc`. Error: a French description.
Result<std::string> build_message(const OutgoingHeaders& headers, const OutgoingPart& body, bool keep_bcc);

// CR, LF and NUL replaced by spaces.
std::string single_line(std::string_view value);

}  // namespace vantrel::mime
