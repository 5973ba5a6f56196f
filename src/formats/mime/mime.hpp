// MIME messages on GMime 3: parsing raw bytes without copying them, the parts in order, the
// split of leaf parts into text bodies, HTML bodies and attachments (the JMAP rules), header
// fields, addresses and decoded contents. No JSON, no IMAP.
//
// A Message parsed from a view borrows the bytes: they must outlive the Message and every Part
// taken from it. Part contents are decoded on request, one part at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::mime {

struct Address {
    std::optional<std::string> name;
    std::optional<std::string> address;
    bool operator==(const Address&) const = default;
};

// One header of a part, in message order.
struct Header {
    std::string name;                      // the parser's spelling for names it knows, else as written
    std::string raw_value;                 // the bytes after the colon, folding kept
    std::string text;                      // unfolded, encoded words decoded, trimmed
    std::vector<std::string> ids;          // for In-Reply-To and References: the message ids
    bool operator==(const Header&) const = default;
};

// The top-level fields an envelope is made of.
struct EnvelopeHeaders {
    std::optional<std::string> subject;
    std::optional<std::string> message_id;  // without angle brackets
    std::optional<int64_t> date_unix_seconds;
    std::optional<std::vector<Address>> from, to, cc;
    // The headers of the names asked for, in order. Those asked raw carry their name and raw
    // value alone (text and ids left empty); the others carry their text and ids as well.
    std::vector<Header> named;
    bool operator==(const EnvelopeHeaders&) const = default;
};

// The names of the headers an envelope keeps, asked raw or as text (ASCII case ignored).
struct EnvelopeNames {
    std::initializer_list<std::string_view> raw;
    std::initializer_list<std::string_view> text;
};

class Message;

// A node of a parsed message (not owning; valid while its Message lives).
class Part {
public:
    // Main type and subtype as written; nothing when the part has no Content-Type header.
    std::optional<std::string> main_type() const;
    std::optional<std::string> sub_type() const;
    // The Content-Disposition attribute "filename", else the Content-Type attribute "name".
    std::optional<std::string> filename() const;
    std::optional<std::string> disposition() const;  // "inline", "attachment", … as written
    std::optional<std::string> content_id() const;
    bool is_multipart() const;
    bool is_message() const;  // an attached message (message/rfc822, message/global)
    // Text parts: their text in UTF-8 (invalid sequences replaced); binary parts: decoded from
    // their transfer encoding; an attached message: its bytes; a multipart: empty.
    std::string contents() const;
    std::vector<Header> headers() const;

    explicit Part(void* object) : object_(object) {}
    void* object() const { return object_; }

private:
    void* object_;  // GMimeObject*
};

class Message {
public:
    // Parses borrowed bytes; nothing when the parser yields no message.
    static std::optional<Message> parse(std::string_view bytes);
    // Parses bytes it keeps.
    static std::optional<Message> parse_owned(std::string bytes);

    Message(Message&&) noexcept;
    Message& operator=(Message&&) noexcept;
    ~Message();

    std::string_view raw() const { return raw_; }
    Part root() const;
    // Every part in order, the top-level part first (containers included; an attached message
    // is one part, not descended into).
    std::vector<Part> parts() const;
    std::vector<Part> text_bodies() const { return text_bodies_; }
    std::vector<Part> html_bodies() const { return html_bodies_; }
    std::vector<Part> attachments() const { return attachments_; }
    // The first text body as plain text (rendered from HTML when that part is HTML), and the
    // first HTML body as HTML (rendered from plain text when that part is plain text).
    std::optional<std::string> first_text_body() const;
    std::optional<std::string> first_html_body() const;

    std::optional<std::string> subject() const;
    std::optional<std::string> message_id() const;  // without angle brackets
    // The instant of the Date header; nothing without a Date header the parser can read.
    std::optional<int64_t> date_unix_seconds() const;
    std::optional<Address> first_from() const;
    // From, To, Cc, Bcc, Reply-To or Sender, group members flattened; nothing when absent.
    std::optional<std::vector<Address>> addresses(std::string_view header) const;
    // The headers of the top-level block.
    std::vector<Header> headers() const;
    // Those of them whose names are among `names` (ignoring ASCII case), in order.
    std::vector<Header> headers_named(std::initializer_list<std::string_view> names) const;
    // The fields of an envelope, as the parser reads them.
    EnvelopeHeaders envelope_headers(const EnvelopeNames& names) const;

private:
    Message() = default;
    static std::optional<Message> build(std::shared_ptr<const std::string> owned, std::string_view bytes);
    void split_bodies();

    std::shared_ptr<const std::string> owned_;
    std::string_view raw_;
    void* message_ = nullptr;  // GMimeMessage*
    std::vector<Part> text_bodies_, html_bodies_, attachments_;
};

// The same fields read straight from a header block (as BODY[HEADER] gives it), without
// building a message, when every field that matters is plainly written: ASCII values, encoded
// words in UTF-8 standing as whole words, plain addresses, RFC 5322 dates, simple message ids.
// Nothing when the block needs the parser (8-bit or odd text, other charsets, comments,
// groups, repeated fields, international domains, bare line ends, …): the caller then parses
// it, so both readings always agree.
std::optional<EnvelopeHeaders> read_envelope_headers(std::string_view block, const EnvelopeNames& names);

// Plain text into HTML: special characters escaped, line breaks as <br>.
std::string text_to_html(std::string_view text);
// HTML into plain text: tags dropped (line breaks for block elements), scripts and styles
// left out, entities decoded, runs of blank lines folded.
std::string html_to_text(std::string_view html);
// Runs of line feeds cut to two (any other character ends a run).
std::string at_most_two_line_feeds(std::string_view text);

}  // namespace vantrel::mime
