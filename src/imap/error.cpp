/*
 * Builds each kind of error through small factory functions that set the kind and only the fields
 * that kind uses, and turns an error into the short text callers show. char_debug renders the
 * character that a Validate error refers to.
 */
#include "imap/error.hpp"

#include <cstdio>

#include "imap/grammar.hpp"

namespace vantrel::imap::error {

namespace {

// Every factory starts here. It sets the kind and the optional text and leaves all other fields at
// the defaults the struct declares.
Error of(Kind kind, std::string text = {}) {
    Error e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

}  // namespace

Error Error::from_io(net::IoError io) {
    Error e = of(Kind::Io);
    e.io = std::move(io);
    return e;
}

Error Error::no(std::string text) { return of(Kind::No, std::move(text)); }
Error Error::bad(std::string text) { return of(Kind::Bad, std::move(text)); }
Error Error::connection_lost() { return of(Kind::ConnectionLost); }
Error Error::append() { return of(Kind::Append); }
Error Error::tls(std::string text) { return of(Kind::Tls, std::move(text)); }

Error Error::invalid(std::string bytes) {
    Error e = of(Kind::Parse);
    e.parse = ParseKind::Invalid;
    e.bytes = std::move(bytes);
    return e;
}

Error Error::unexpected(const Response& response) {
    Error e = of(Kind::Parse);
    e.parse = ParseKind::Unexpected;
    e.debug = grammar::debug(response);
    e.response_kind = response.kind;
    return e;
}

Error Error::validate(char32_t character) {
    Error e = of(Kind::Validate);
    e.character = character;
    return e;
}

Error Error::tls_handshake(std::string text, bool interrupted) {
    Error e = of(Kind::TlsHandshake, std::move(text));
    e.interrupted = interrupted;
    return e;
}

std::string char_debug(char32_t c) {
    switch (c) {
        case '\0': return "'\\0'";
        case '\t': return "'\\t'";
        case '\r': return "'\\r'";
        case '\n': return "'\\n'";
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        default: break;
    }
    if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    char hex[16];
    // A 32-bit value has at most eight hex digits, so the 16-byte buffer holds them with room for
    // the terminator.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
    return std::string("'\\u{") + hex + "}'";
}

std::string Error::display() const {
    switch (kind) {
        case Kind::Io: return io.text;
        case Kind::TlsHandshake: return interrupted ? "the handshake process was interrupted" : text;
        case Kind::Tls: return text;
        case Kind::Bad: return "Bad Response: " + text;
        case Kind::No: return "No Response: " + text;
        case Kind::ConnectionLost: return "Connection Lost";
        case Kind::Parse:
            return parse == ParseKind::Invalid ? "Unable to parse status response" : "Encountered unexpected parse response";
        case Kind::Validate: return "Invalid character in input: " + char_debug(character);
        case Kind::Append: return "Could not append mail to mailbox";
    }
    // Reached only for a kind value outside the enumerators handled above.
    return "";
}

}  // namespace vantrel::imap::error
