// Failure kinds and the text of a failed UID SEARCH, which tells the shape of what came and
// never its bytes.
#include <gtest/gtest.h>

#include "imap/parse.hpp"
#include "mail/imap_client/diagnostics.hpp"

namespace vantrel::imap_client::diagnostics {
namespace {

using imap::error::Error;

// Each error, whether wrapped from an errno or built by its own constructor, must map to a fixed
// kind label. EPIPE has no label of its own and falls to "io". The TLS, handshake and append
// failures all share "other".
TEST(ImapDiagnostics, FailureKinds) {
    auto io = [](int code) { return Error::from_io(net::IoError::from_errno(code)); };
    const std::pair<Error, std::string_view> cases[] = {
        {io(ECONNREFUSED), "connection_refused"},
        {io(ECONNRESET), "connection_reset"},
        {io(ECONNABORTED), "connection_aborted"},
        {io(EADDRNOTAVAIL), "address_unavailable"},
        {io(EAGAIN), "would_block"},
        {io(ETIMEDOUT), "timeout"},
        {Error::from_io(net::IoError::custom(net::IoKind::UnexpectedEof, "eof")), "eof"},
        {io(EPIPE), "io"},
        {Error::bad("x"), "bad"},
        {Error::no("x"), "no"},
        {Error::connection_lost(), "connection_lost"},
        {Error::invalid("x"), "parse"},
        {Error::unexpected(imap::Response{}), "parse"},
        {Error::validate('\r'), "input"},
        {Error::append(), "other"},
        {Error::tls("x"), "other"},
        {Error::tls_handshake("x", false), "other"},
    };
    // A failing case is reported with the error's display text, so the mismatched row can be
    // found.
    for (const auto& [e, kind] : cases) EXPECT_EQ(failure_kind(e), kind) << e.display();
}

// A failed parse is reported as a fixed message plus a bracketed suffix. The suffix names the
// command, the error kind, the shape of the first frame and how decoding ended.
TEST(ImapDiagnostics, SearchFailureTexts) {
    const std::string parse = "Unable to parse status response";
    auto suffix = [](const char* frame, const char* decode) {
        return std::string(" [imap-parse command=uid-search kind=invalid frame=") + frame + " decode=" + decode + "]";
    };
    // The frame word follows the leading token: "+ " and "  +  " read as continuation, "+X" as
    // unknown, lower-case "status" as status. Oversized input reads as "limited": 8193 bytes or 65
    // nested parentheses. At 64 parentheses the input is still examined.
    const std::pair<std::string, std::string> raw[] = {
        {"", suffix("unknown", "empty")},
        {"* SEARCH 1 x\r\n", suffix("search", "incomplete-or-invalid")},
        {"* 3 EXISTS\r\n* 1 FETCH (UID 4)\r\n", suffix("fetch", "complete")},
        {"+ go on", suffix("continuation", "incomplete-or-invalid")},
        {"+X\r\n", suffix("unknown", "incomplete-or-invalid")},
        {"+ {oops\r\n", suffix("continuation", "complete")},
        {"  +  no\r\n", suffix("continuation", "incomplete-or-invalid")},
        {"* status INBOX (\r\n", suffix("status", "incomplete-or-invalid")},
        {"* ZORK\r\n", suffix("unknown", "incomplete-or-invalid")},
        {std::string(8193, 'x'), suffix("unknown", "limited")},
        {std::string(65, '('), suffix("unknown", "limited")},
        {std::string(64, '('), suffix("unknown", "incomplete-or-invalid")},
    };
    for (const auto& [bytes, tail] : raw) EXPECT_EQ(format_imap_error(Error::invalid(bytes)), parse + tail) << bytes;

    // The 33 lines are each a complete EXISTS response, yet the result is still "limited", so the
    // number of frames is bounded too.
    std::string many;
    for (int i = 0; i < 33; ++i) many += "* 1 EXISTS\r\n";
    EXPECT_EQ(format_imap_error(Error::invalid(many)), parse + suffix("unknown", "limited"));

    // A SEARCH parse that meets FETCH and LIST frames fails as unexpected, not invalid. Its suffix
    // names the list frame.
    auto unexpected = imap::parse::parse_ids("* 1 FETCH (UID 1)\r\n* LIST () \"/\" x\r\n");
    ASSERT_FALSE(unexpected);
    EXPECT_EQ(format_imap_error(unexpected.error()),
              "Encountered unexpected parse response [imap-parse command=uid-search kind=unexpected frame=list "
              "decode=typed-unexpected]");
    // A NO response gets no parse suffix, only the server's text.
    EXPECT_EQ(format_imap_error(Error::no("SEARCH failed")), "No Response: SEARCH failed");
    // The suffix never carries the server's bytes.
    EXPECT_EQ(format_imap_error(Error::invalid("* SEARCH secret-subject\r\n")).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::imap_client::diagnostics
