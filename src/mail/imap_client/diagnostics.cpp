/*
 * Turns IMAP errors into a short stable kind and into display text, and for parse failures appends
 * a bracketed suffix that describes the shape of what arrived. For an unreadable response,
 * raw_suffix re-parses the held bytes one response at a time with the grammar, within limits on
 * size, open parentheses and response count. It then reports the frame of the last decoded
 * response, or a frame guessed from the first two words where decoding stopped. For a typed
 * unexpected response, only its kind is named, so the suffix holds labels from fixed sets and
 * never the bytes.
 */
#include "mail/imap_client/diagnostics.hpp"

#include <algorithm>

#include "imap/grammar.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::diagnostics {

namespace {

using imap::Response;
using imap::error::Error;
using imap::error::Kind;

// Beyond these limits the bytes are not decoded and the suffix says decode=limited: more bytes,
// more '(' anywhere (even inside strings), or more responses without reaching the end.
constexpr size_t kMaxRawBytes = 8192;
constexpr size_t kMaxOpenParentheses = 64;
constexpr int kMaxResponses = 32;

// Names the kind of the last response when the whole buffer decoded; Data is reported as
// "status-notice".
std::string_view decoded_frame(const Response& r) {
    switch (r.kind) {
        case Response::Kind::Continue: return "continuation";
        case Response::Kind::Done: return "tagged-completion";
        case Response::Kind::Data: return "status-notice";
        case Response::Kind::Expunge: return "expunge";
        case Response::Kind::Fetch: return "fetch";
        case Response::Kind::Exists: return "exists";
        case Response::Kind::Flags: return "flags";
        case Response::Kind::List: return "list";
        case Response::Kind::Status: return "status";
        case Response::Kind::Recent: return "recent";
        case Response::Kind::Search: return "search";
        default: return "other";
    }
}

// A narrower map than decoded_frame: kinds such as Exists, Flags or Expunge come out "unknown"
// here.
std::string_view unexpected_frame(Response::Kind kind) {
    switch (kind) {
        case Response::Kind::List: return "list";
        case Response::Kind::Data: return "status-notice";
        case Response::Kind::Continue: return "continuation";
        case Response::Kind::Fetch: return "fetch";
        case Response::Kind::Search: return "search";
        case Response::Kind::Done: return "tagged-completion";
        default: return "unknown";
    }
}

// The frame of bytes that do not decode, from their first two words.
std::string_view guessed_frame(std::string_view rest) {
    // Takes at most two words split on space, tab, CR or LF; "* LIST (\Noselect) ..." gives "*"
    // and "LIST", hence frame "list".
    std::vector<std::string_view> words;
    size_t i = 0;
    while (words.size() < 2 && i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\r' || rest[i] == '\n')) ++i;
        const size_t start = i;
        while (i < rest.size() && !(rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\r' || rest[i] == '\n')) ++i;
        if (i > start) words.push_back(rest.substr(start, i - start));
    }
    // A leading "+" is enough; tagged lines and untagged words other than list, status and search
    // are "unknown".
    if (words.size() >= 1 && words[0] == "+") return "continuation";
    if (words.size() == 2 && words[0] == "*") {
        const std::string second = text::to_lower_ascii(words[1]);
        if (second == "list") return "list";
        if (second == "status") return "status";
        if (second == "search") return "search";
    }
    return "unknown";
}

std::string suffix(std::string_view kind, std::string_view frame, std::string_view decode) {
    return text::fill(" [imap-parse command=uid-search kind={} frame={} decode={}]", {kind, frame, decode});
}

// Order of checks: the limits first, then empty input, then the response-by-response parse.
std::string raw_suffix(std::string_view bytes) {
    if (bytes.size() > kMaxRawBytes ||
        static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '(')) > kMaxOpenParentheses)
        return suffix("invalid", "unknown", "limited");
    if (bytes.empty()) return suffix("invalid", "unknown", "empty");
    size_t pos = 0;
    imap::Arena arena;
    // Each parse starts where the previous one ended. A Complete outcome that consumed nothing
    // would never advance, so it counts as invalid. Example: two complete responses that exactly
    // cover the bytes give the frame of the second with decode=complete.
    for (int n = 0; n < kMaxResponses; ++n) {
        auto out = imap::grammar::parse_response(bytes.substr(pos), arena);
        if (out.state != imap::grammar::Outcome::State::Complete || out.consumed == 0)
            return suffix("invalid", guessed_frame(bytes.substr(pos)), "incomplete-or-invalid");
        pos += out.consumed;
        if (pos >= bytes.size()) return suffix("invalid", decoded_frame(out.response), "complete");
    }
    return suffix("invalid", "unknown", "limited");
}

}  // namespace

// I/O errors are split further by their I/O kind; unlisted I/O kinds fall back to "io".
std::string_view failure_kind(const Error& e) {
    switch (e.kind) {
        case Kind::Io:
            switch (e.io.kind) {
                case net::IoKind::ConnectionRefused: return "connection_refused";
                case net::IoKind::ConnectionReset: return "connection_reset";
                case net::IoKind::ConnectionAborted: return "connection_aborted";
                case net::IoKind::AddrNotAvailable: return "address_unavailable";
                case net::IoKind::WouldBlock: return "would_block";
                case net::IoKind::TimedOut: return "timeout";
                case net::IoKind::UnexpectedEof: return "eof";
                default: return "io";
            }
        case Kind::Bad: return "bad";
        case Kind::No: return "no";
        case Kind::ConnectionLost: return "connection_lost";
        case Kind::Parse: return "parse";
        case Kind::Validate: return "input";
        default: return "other";
    }
}

// Only the two parse cases get a suffix; every other error is its display text alone.
std::string format_imap_error(const Error& e) {
    if (e.is_parse_invalid()) return e.display() + raw_suffix(e.bytes);
    if (e.is_parse_unexpected())
        return e.display() + suffix("unexpected", unexpected_frame(e.response_kind), "typed-unexpected");
    return e.display();
}

}  // namespace vantrel::imap_client::diagnostics
