// The decoders of response bytes and the records they make: flags, names, mailbox state,
// fetches, capabilities, and the display texts of the layer's errors.
#include <gtest/gtest.h>

#include "imap/parse.hpp"

namespace vantrel::imap {
namespace {

using error::Error;

// parse_mailbox folds the untagged lines of a SELECT into one record. The NO [ALERT] line and the
// HIGHESTMODSEQ code feed no field, and with no UIDNEXT code uid_next stays absent.
TEST(ImapDecoders, SelectData) {
    const std::string bytes =
        "* FLAGS (\\Answered \\Seen $Forwarded)\r\n"
        "* 172 EXISTS\r\n* 1 RECENT\r\n"
        "* OK [UNSEEN 12] first unseen\r\n"
        "* OK [UIDVALIDITY 4294967295] UIDs valid\r\n"
        "* OK [PERMANENTFLAGS (\\Seen \\*)] Limited\r\n"
        "* NO [ALERT] ignored\r\n"
        "* OK [HIGHESTMODSEQ 9] not kept\r\n";
    auto m = parse::parse_mailbox(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->flags, (std::vector<Flag>{Flag{Flag::Kind::Answered, {}}, Flag{Flag::Kind::Seen, {}},
                                           Flag::make_custom("$Forwarded")}));
    EXPECT_EQ(m->exists, 172u);
    EXPECT_EQ(m->recent, 1u);
    EXPECT_EQ(m->unseen, 12u);
    EXPECT_EQ(m->uid_validity, 4294967295u);
    EXPECT_FALSE(m->uid_next);
    EXPECT_EQ(m->permanent_flags.size(), 2u);
    // The \* entry in PERMANENTFLAGS decodes to MayCreate.
    EXPECT_EQ(m->permanent_flags[1].kind, Flag::Kind::MayCreate);

    // Empty input is an invalid parse, not an empty record.
    EXPECT_TRUE(parse::parse_mailbox("").error().is_parse_invalid());
    // An untagged BYE ends decoding with an error whose bytes are what followed the BYE line, here
    // the second EXISTS.
    auto bye = parse::parse_mailbox("* 1 EXISTS\r\n* BYE going\r\n* 2 EXISTS\r\n");
    ASSERT_FALSE(bye);
    EXPECT_EQ(bye.error().bytes, "* 2 EXISTS\r\n");
    // A SEARCH among select data is reported as unexpected.
    EXPECT_TRUE(parse::parse_mailbox("* SEARCH 1\r\n").error().is_parse_unexpected());
}

TEST(ImapDecoders, Flags) {
    // Flag::from matches system flags by exact case, so a lower-case \seen becomes a custom flag.
    EXPECT_EQ(Flag::from("\\seen"), Flag::make_custom("\\seen"));
    EXPECT_EQ(Flag::from("\\Seen").kind, Flag::Kind::Seen);
    EXPECT_EQ(Flag::from("\\Seen").debug(), "Seen");
    // debug prints known flags by their kind name and custom ones as Custom("...") with inner
    // quotes escaped.
    EXPECT_EQ(Flag::make_custom("a\"b").debug(), "Custom(\"a\\\"b\")");
    EXPECT_EQ((Flag{Flag::Kind::MayCreate, {}}.text()), "\\*");
}

TEST(ImapDecoders, Names) {
    // parse_names turns each LIST line into a name and passes over the FETCH line, so four lines
    // give three names.
    auto parsed = parse::parse_names(
        "* LIST (\\NoSelect \\HasChildren) \"/\" Archives\r\n"
        "* LIST (\\noselect) NIL Other\r\n"
        "* 4 FETCH (FLAGS (\\Seen))\r\n"
        "* LIST () \"/\" Envoy&AOk-s\r\n");
    ASSERT_TRUE(parsed);
    const auto& names = parsed.value().value();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].attributes[0].kind, NameAttribute::Kind::NoSelect);
    EXPECT_EQ(names[0].attributes[1], (NameAttribute{NameAttribute::Kind::Custom, "\\HasChildren"}));
    // Unlike flags, name attributes match without regard to case: both \NoSelect and \noselect
    // decode to NoSelect. The unknown \HasChildren is kept as Custom with its text.
    EXPECT_EQ(names[1].attributes[0].kind, NameAttribute::Kind::NoSelect);
    EXPECT_FALSE(names[1].delimiter);
    // Names are kept as sent, modified UTF-7 included, with no decoding.
    EXPECT_EQ(names[2].name, "Envoy&AOk-s");
    EXPECT_TRUE(parse::parse_names("* SEARCH 1\r\n").error().is_parse_unexpected());
    // Empty input gives an empty list here, where parse_mailbox reports invalid.
    EXPECT_TRUE(parse::parse_names("").value().value().empty());
}

TEST(ImapDecoders, Fetches) {
    // The EXPUNGE and EXISTS lines are passed over, leaving three fetches.
    auto parsed = parse::parse_fetches(
        "* 1 EXPUNGE\r\n* 3 EXISTS\r\n"
        "* 2 FETCH (UID 9 FLAGS (\\seen) RFC822.SIZE 5 BODY[HEADER] {3}\r\nh\r\n BODY[] {5}\r\nhello)\r\n"
        "* 3 FETCH (UID 10 FLAGS () RFC822 NIL BODY[] NIL INTERNALDATE \" 7-Feb-2024 09:05:01 +0100\")\r\n"
        "* 4 FETCH (UID 11 INTERNALDATE \"31-Feb-2024 09:05:01 +0100\" INTERNALDATE \"01-Mar-2024 09:05:01 +0100\")\r\n");
    ASSERT_TRUE(parsed);
    const auto& fetches = parsed.value().value();
    ASSERT_EQ(fetches.size(), 3u);
    const Fetch& a = fetches[0];
    EXPECT_EQ(a.uid, 9u);
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.flags, std::vector<Flag>{Flag::make_custom("\\seen")});
    EXPECT_EQ(a.body(), "hello");
    // The {3} header literal is h, CR, LF.
    EXPECT_EQ(a.header(), "h\r\n");
    EXPECT_EQ(a.section(SectionPath::full(MessageSection::Header)), "h\r\n");
    // A section that was not fetched is absent.
    EXPECT_FALSE(a.section(SectionPath::part({1})));
    EXPECT_TRUE(a.has_flags());

    const Fetch& b = fetches[1];
    EXPECT_TRUE(b.has_flags());
    EXPECT_TRUE(b.flags.empty());
    EXPECT_FALSE(b.body());  // items without data are passed over
    ASSERT_TRUE(b.internal_date());
    // The space-padded day parses. The +0100 zone gives offset_seconds 3600, and unix_seconds is
    // the UTC instant, one hour before the local clock time written.
    EXPECT_EQ(b.internal_date()->unix_seconds, 1707293101);
    EXPECT_EQ(b.internal_date()->offset_seconds, 3600);

    // This record has no FLAGS item, and its first INTERNALDATE names day 31 of February, which
    // does not exist.
    const Fetch& c = fetches[2];
    EXPECT_FALSE(c.has_flags());
    EXPECT_FALSE(c.internal_date());  // the first one does not parse; later ones are not tried

    // An unclosed parenthesis is invalid, while a CAPABILITY line is unexpected.
    EXPECT_TRUE(parse::parse_fetches("* 1 FETCH (UID 1\r\n").error().is_parse_invalid());
    EXPECT_TRUE(parse::parse_fetches("* CAPABILITY IMAP4rev1\r\n").error().is_parse_unexpected());
}

TEST(ImapDecoders, SearchExpungeNoop) {
    // parse_ids collects SEARCH numbers into a set, so the repeated 3 is kept once. It passes over
    // the OK and FETCH lines.
    EXPECT_EQ(parse::parse_ids("* SEARCH 3 1 3\r\n* OK x\r\n* 2 FETCH (FLAGS ())\r\n").value(),
              (std::set<uint32_t>{1, 3}));
    EXPECT_TRUE(parse::parse_ids("* SEARCH\r\n").value().empty());
    // Without any SEARCH line, empty or not, the result is invalid.
    EXPECT_TRUE(parse::parse_ids("").error().is_parse_invalid());
    EXPECT_TRUE(parse::parse_ids("* 2 EXISTS\r\n").error().is_parse_invalid());
    // A BYE after the SEARCH still fails, as a lost connection, while a BAD before it is
    // unexpected.
    EXPECT_EQ(parse::parse_ids("* SEARCH 1\r\n* BYE x\r\n").error().display(), "Connection Lost");
    EXPECT_TRUE(parse::parse_ids("* BAD x\r\n* SEARCH 1\r\n").error().is_parse_unexpected());

    // parse_expunge keeps order and repeats, giving {3, 3}, and passes over EXISTS and FETCH.
    EXPECT_EQ(parse::parse_expunge("* 3 EXPUNGE\r\n* 3 EXPUNGE\r\n* 9 EXISTS\r\n* 2 FETCH (FLAGS ())\r\n").value(),
              (std::vector<uint32_t>{3, 3}));

    // parse_noop succeeds on empty input and on mailbox-state lines, STATUS included.
    EXPECT_TRUE(parse::parse_noop(""));
    EXPECT_TRUE(parse::parse_noop("* 3 EXISTS\r\n* 1 RECENT\r\n* 2 EXPUNGE\r\n* FLAGS (\\Seen)\r\n"
                                  "* STATUS INBOX (MESSAGES 1)\r\n"));
    // A FETCH or an untagged OK during NOOP is refused as unexpected.
    for (const char* bytes : {"* 2 FETCH (FLAGS (\\Seen))\r\n", "* OK still here\r\n"}) {
        auto r = parse::parse_noop(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Encountered unexpected parse response");
    }
}

TEST(ImapDecoders, Capabilities) {
    // Five atoms with IDLE twice give four entries, so a repeat is held once.
    auto parsed = parse::parse_capabilities("* CAPABILITY IMAP4rev1 AUTH=PLAIN qresync IDLE IDLE\r\n");
    ASSERT_TRUE(parsed);
    const auto* caps = &parsed.value().value();
    EXPECT_EQ(caps->iter().size(), 4u);
    // The expected lookups: IMAP4rev1 is found in any case, the AUTH= prefix in any case but its
    // mechanism only as sent, and qresync only exactly as sent.
    EXPECT_TRUE(caps->has_str("imap4REV1"));
    EXPECT_TRUE(caps->has_str("auth=PLAIN"));
    EXPECT_FALSE(caps->has_str("AUTH=plain"));
    EXPECT_FALSE(caps->has_str("QRESYNC"));
    EXPECT_TRUE(caps->has_str("qresync"));
    EXPECT_TRUE(parse::parse_capabilities("").error().is_parse_invalid());
    EXPECT_TRUE(parse::parse_capabilities("* 1 FETCH (UID 1)\r\n").error().is_parse_unexpected());
}

TEST(ImapErrors, DisplayTexts) {
    net::IoError timeout = net::IoError::from_errno(EAGAIN);
    // The I/O error shows the system's text and its errno. A TLS handshake error flagged true
    // shows a fixed text whatever its message, while one flagged false shows the message.
    // Error::invalid does not put its bytes into the display text.
    const std::pair<Error, std::string> cases[] = {
        {Error::from_io(timeout), "Resource temporarily unavailable (os error 11)"},
        {Error::tls_handshake("x", true), "the handshake process was interrupted"},
        {Error::tls_handshake("bad cert", false), "bad cert"},
        {Error::no("nope"), "No Response: nope"},
        {Error::bad("what"), "Bad Response: what"},
        {Error::connection_lost(), "Connection Lost"},
        {Error::invalid("secret bytes"), "Unable to parse status response"},
        {Error::validate('\r'), "Invalid character in input: '\\r'"},
        {Error::validate('\n'), "Invalid character in input: '\\n'"},
        {Error::validate('\t'), "Invalid character in input: '\\t'"},
        {Error::validate('\f'), "Invalid character in input: '\\u{c}'"},
        {Error::validate(' '), "Invalid character in input: ' '"},
        {Error::validate('\0'), "Invalid character in input: '\\0'"},
        {Error::append(), "Could not append mail to mailbox"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(ImapDates, AppendFormOfADate) {
    const DateTime date{1709644029, 3600};  // 2024-03-05 13:07:09 UTC
    // The offset is applied before formatting: 13:07:09 UTC plus 3600 seconds is written 14:07:09
    // with zone +0100. Parsing that text back yields the same instant and offset.
    EXPECT_EQ(format_internal_date(date), "05-Mar-2024 14:07:09 +0100");
    EXPECT_EQ(parse_internal_date("05-Mar-2024 14:07:09 +0100"), date);
    // -19800 seconds is 5 h 30 min, written -0530. Instant 0 shifted back that far reads 18:30:00
    // on the previous calendar day.
    EXPECT_EQ(format_internal_date({0, -19800}), "31-Dec-1969 18:30:00 -0530");
}

}  // namespace
}  // namespace vantrel::imap
