// The error of the IMAP layer, with the display texts that callers put into their own messages.
// The bytes an unreadable response carried and the rendering of an unexpected one serve
// diagnosis only: they never appear in the display text.
#pragma once

#include <string>

#include "imap/response.hpp"
#include "net/io_error.hpp"
#include "util/expected.hpp"

namespace vantrel::imap::error {

enum class Kind { Io, TlsHandshake, Tls, Bad, No, ConnectionLost, Parse, Validate, Append };
enum class ParseKind { Invalid, Unexpected };

struct Error {
    Kind kind = Kind::Io;
    net::IoError io;                                     // Io
    std::string text;                                    // No, Bad: the server's text; Tls*: the library's
    bool interrupted = false;                            // TlsHandshake: still in progress
    ParseKind parse = ParseKind::Invalid;                // Parse
    std::string bytes;                                   // Parse/Invalid: what could not be read
    std::string debug;                                   // Parse/Unexpected: the response's rendering
    Response::Kind response_kind = Response::Kind::Data; // Parse/Unexpected
    char32_t character = 0;                              // Validate

    static Error from_io(net::IoError io);
    static Error no(std::string text);
    static Error bad(std::string text);
    static Error connection_lost();
    static Error invalid(std::string bytes);
    static Error unexpected(const Response& response);
    static Error validate(char32_t character);
    static Error append();
    static Error tls(std::string text);
    static Error tls_handshake(std::string text, bool interrupted);

    bool is_parse_invalid() const { return kind == Kind::Parse && parse == ParseKind::Invalid; }
    bool is_parse_unexpected() const { return kind == Kind::Parse && parse == ParseKind::Unexpected; }

    // "Connection Lost", "No Response: {}", "Unable to parse status response", …
    std::string display() const;
};

// A character as a quoted character literal: '\r', '\n', '\t', '\u{c}', ' ', …
std::string char_debug(char32_t c);

}  // namespace vantrel::imap::error

namespace vantrel::imap {

template <class T>
using ImapResult = Expected<T, error::Error>;

inline Unexpected<error::Error> failure(error::Error e) { return Unexpected<error::Error>{std::move(e)}; }

}  // namespace vantrel::imap
