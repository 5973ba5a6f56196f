// The response grammar on the responses real servers send, and its three answers: a response,
// "incomplete" (more bytes are needed) and "not a response".
#include <gtest/gtest.h>

#include "imap/grammar.hpp"

namespace vantrel::imap {
namespace {

using grammar::Outcome;

// Forwards to grammar::parse_response with an arena the test owns. The outcome carries a state
// (Complete, Incomplete or Invalid), the number of bytes consumed and, when complete, the
// response.
Outcome parse(std::string_view bytes, Arena& arena) { return grammar::parse_response(bytes, arena); }

// Requires exactly one whole response: the state must be Complete and consumed must equal the
// input size, so a case with trailing bytes fails here. These are EXPECT checks, so a failure is
// reported with the bytes, and the response is still returned for the caller's own checks.
Response complete(std::string_view bytes, Arena& arena) {
    auto out = parse(bytes, arena);
    EXPECT_EQ(out.state, Outcome::State::Complete) << bytes;
    EXPECT_EQ(out.consumed, bytes.size()) << bytes;
    return out.response;
}

// Only the kind is checked, and several mappings are not one-to-one. Both "+ OK" and a bare "+"
// are Continue, an untagged BYE is plain Data, and LSUB yields List. A SEARCH with no numbers is
// still Search, and METADATA is accepted both with a parenthesised entry list and with bare entry
// names.
TEST(ImapGrammar, KindsOfResponse) {
    struct Case {
        const char* bytes;
        Response::Kind kind;
    };
    const Case cases[] = {
        {"* CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+\r\n", Response::Kind::Capabilities},
        {"+ OK\r\n", Response::Kind::Continue},
        {"+\r\n", Response::Kind::Continue},
        {"a1 OK done\r\n", Response::Kind::Done},
        {"* BYE bye\r\n", Response::Kind::Data},
        {"* 3 EXPUNGE\r\n", Response::Kind::Expunge},
        {"* 12 EXISTS\r\n", Response::Kind::Exists},
        {"* 0 RECENT\r\n", Response::Kind::Recent},
        {"* FLAGS (\\Answered \\Seen $Forwarded)\r\n", Response::Kind::Flags},
        {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", Response::Kind::List},
        {"* LSUB () \".\" Sent\r\n", Response::Kind::List},
        {"* STATUS \"INBOX\" (MESSAGES 2 UIDNEXT 5 HIGHESTMODSEQ 12345678901)\r\n", Response::Kind::Status},
        {"* SEARCH 2 4 (MODSEQ 917162500)\r\n", Response::Kind::Search},
        {"* SEARCH\r\n", Response::Kind::Search},
        {"* METADATA \"INBOX\" (/private/comment \"hello\")\r\n", Response::Kind::Metadata},
        {"* METADATA \"INBOX\" /shared/comment /private/comment\r\n", Response::Kind::Metadata},
        {"* VANISHED (EARLIER) 41,43:116\r\n", Response::Kind::Vanished},
        {"* ENABLED CONDSTORE QRESYNC\r\n", Response::Kind::Enabled},
        {"* ID (\"name\" \"Dovecot\" \"version\" NIL)\r\n", Response::Kind::Id},
        {"* ID NIL\r\n", Response::Kind::Id},
        {"* ACL INBOX alice lrswipkxtecda \"bob smith\" lr\r\n", Response::Kind::Acl},
        {"* NAMESPACE ((\"\" \"/\")) NIL ((\"shared/\" \"/\" \"X-PARAM\" (\"a\")))\r\n", Response::Kind::Namespace},
        {"* ESEARCH (TAG \"a5\") UID ALL 1:3,5 MIN 1\r\n", Response::Kind::ESearch},
    };
    for (const auto& c : cases) {
        // A fresh Arena for each case, so no case parses into storage that another case filled.
        Arena arena;
        EXPECT_EQ(complete(c.bytes, arena).kind, c.kind) << c.bytes;
    }
}

// One arena serves several parses here, with r reassigned after each one.
TEST(ImapGrammar, KnownCodesAreDecodedAndOthersStayInTheText) {
    Arena arena;
    auto r = complete("* OK [UIDVALIDITY 4294967295] UIDs valid\r\n", arena);
    ASSERT_TRUE(r.code);
    EXPECT_EQ(r.code->kind, ResponseCode::Kind::UidValidity);
    // 4294967295 is the largest 32-bit unsigned value, so the code number must be read at full
    // range. One more, 4294967296, is not decoded, as the last case of IncompleteIsToldFromInvalid
    // shows.
    EXPECT_EQ(r.code->number, 4294967295u);
    EXPECT_EQ(r.text, "UIDs valid");

    r = complete("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n", arena);
    ASSERT_TRUE(r.code);
    // Flags inside the code keep their backslashes, and \* stays as written.
    EXPECT_EQ(r.code->list, (std::vector<std::string_view>{"\\Deleted", "\\Seen", "\\*"}));

    r = complete("a1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n", arena);
    ASSERT_TRUE(r.code);
    // The two atoms after CAPABILITY inside the brackets become the code's capability list.
    EXPECT_EQ(r.code->capabilities.size(), 2u);

    // Each of these lines carries a bracket that the grammar does not decode: unknown names,
    // COPYUID, CLOSED, and UIDNEXT with a non-numeric argument. The code stays empty and the
    // bracket is left at the start of the text.
    for (const char* line : {"a1 NO [UNAVAILABLE] Temporary authentication failure.\r\n",
                             "a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
                             "a9 OK [COPYUID 385 304,319:320 956:958] Done\r\n",
                             "* OK [CLOSED] Previous mailbox closed.\r\n",
                             "* OK [UIDNEXT abc] not a number\r\n"}) {
        r = complete(line, arena);
        EXPECT_FALSE(r.code) << line;
        ASSERT_TRUE(r.text) << line;
        const std::string_view whole(line);
        // The expected text runs from '[' to just before the final CRLF. For "* OK [CLOSED]
        // Previous mailbox closed." plus CRLF (40 bytes), '[' is at 5, so substr(5, 40 - 5 - 2)
        // keeps the 33 bytes "[CLOSED] Previous mailbox closed.".
        EXPECT_EQ(*r.text, whole.substr(whole.find('['), whole.size() - whole.find('[') - 2)) << line;
    }

    // A completion with nothing after its status leaves text absent, not an empty string.
    r = complete("a5 NO\r\n", arena);
    EXPECT_EQ(r.status, Status::No);
    EXPECT_FALSE(r.text);
}

TEST(ImapGrammar, FetchAttributes) {
    Arena arena;
    const std::string bytes =
        "* 3 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 11 MODSEQ (12) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
        "BODY[HEADER.FIELDS (MESSAGE-ID)] {5}\r\nab\r\nc BODY[1.2.MIME]<0> NIL BODY[] {11}\r\nhello world)\r\n";
    auto r = complete(bytes, arena);
    ASSERT_EQ(r.kind, Response::Kind::Fetch);
    EXPECT_EQ(r.number, 3u);
    // Eight items in order: UID, FLAGS, RFC822.SIZE, MODSEQ, INTERNALDATE, then the three BODY
    // items, so indices 5 to 7 are the sections.
    ASSERT_EQ(r.attributes.size(), 8u);
    EXPECT_EQ(r.attributes[0].number, 7u);
    EXPECT_EQ(r.attributes[3].kind, Attribute::Kind::ModSeq);
    EXPECT_EQ(r.attributes[4].text, "17-Jul-1996 02:44:25 -0700");
    ASSERT_TRUE(r.attributes[5].section);
    // The test expects HEADER.FIELDS (MESSAGE-ID) to compare equal to the whole-message Header
    // section.
    EXPECT_EQ(*r.attributes[5].section, SectionPath::full(MessageSection::Header));
    // The literal {5} takes the five bytes a, b, CR, LF, c, so the CRLF inside it is data and does
    // not end the line.
    EXPECT_EQ(r.attributes[5].data, "ab\r\nc");
    EXPECT_EQ(*r.attributes[6].section, SectionPath::part({1, 2}, MessageSection::Mime));
    EXPECT_EQ(r.attributes[6].origin, 0u);
    // For BODY[1.2.MIME]<0> NIL, the origin 0 is kept while data is absent because the value was
    // NIL.
    EXPECT_FALSE(r.attributes[6].data);
    EXPECT_FALSE(r.attributes[7].section);
    EXPECT_EQ(r.attributes[7].data, "hello world");
}

TEST(ImapGrammar, EnvelopeAndBodyStructure) {
    Arena arena;
    const std::string bytes =
        "* 1 FETCH (ENVELOPE (\"Mon, 7 Feb 1994 21:52:25 -0800\" \"Re: \\\"Sortie\\\"\" "
        "((\"Marie Curie\" NIL \"marie\" \"ac-test.fr\")) NIL NIL ((NIL NIL \"a\" \"b.fr\")(NIL NIL \"c\" \"d.fr\")) "
        "NIL NIL NIL \"<id@x>\") BODYSTRUCTURE (((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 12 1 NIL "
        "NIL NIL NIL)(\"TEXT\" \"HTML\" NIL NIL NIL \"QUOTED-PRINTABLE\" 40 2) \"ALTERNATIVE\" (\"BOUNDARY\" \"b1\") NIL NIL)"
        "(\"APPLICATION\" \"PDF\" (\"NAME\" \"sortie.pdf\") NIL NIL \"BASE64\" 4000 NIL (\"ATTACHMENT\" (\"FILENAME\" "
        "\"sortie.pdf\")) NIL NIL)(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 300 (NIL \"inner\" NIL NIL NIL NIL NIL NIL "
        "NIL NIL) (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1) 9) \"MIXED\" (\"BOUNDARY\" \"b0\") NIL (\"FR\" \"EN\") "
        "NIL))\r\n";
    auto r = complete(bytes, arena);
    ASSERT_EQ(r.attributes.size(), 2u);
    const Envelope& e = *r.attributes[0].envelope;
    // The quoted subject's escaped quotes come back unescaped.
    EXPECT_EQ(e.subject, "Re: \"Sortie\"");
    ASSERT_TRUE(e.from);
    EXPECT_EQ((*e.from)[0].name, "Marie Curie");
    EXPECT_EQ(e.to->size(), 2u);
    // A NIL address list leaves the field absent rather than holding an empty list.
    EXPECT_FALSE(e.cc);
    EXPECT_EQ(e.message_id, "<id@x>");

    const BodyStructure& b = *r.attributes[1].body;
    EXPECT_EQ(b.kind, BodyStructure::Kind::Multipart);
    EXPECT_EQ(b.subtype, "MIXED");
    // Three parts: a nested alternative multipart, a PDF basic part with a disposition, and a
    // message part.
    ASSERT_EQ(b.parts.size(), 3u);
    EXPECT_EQ(b.parts[0].kind, BodyStructure::Kind::Multipart);
    EXPECT_EQ(b.parts[0].parts[1].encoding, "QUOTED-PRINTABLE");
    // For the first text part, the line count 1 follows its size 12.
    EXPECT_EQ(b.parts[0].parts[0].lines, 1u);
    EXPECT_EQ(b.parts[1].kind, BodyStructure::Kind::Basic);
    ASSERT_TRUE(b.parts[1].disposition);
    EXPECT_EQ(b.parts[1].disposition->type, "ATTACHMENT");
    EXPECT_EQ(b.parts[2].kind, BodyStructure::Kind::Message);
    EXPECT_EQ(b.parts[2].envelope->subject, "inner");
    // In a message part, the line count 9 comes after the nested envelope and body.
    EXPECT_EQ(b.parts[2].lines, 9u);
    ASSERT_TRUE(b.language);
    EXPECT_EQ(b.language->size(), 2u);
}

TEST(ImapGrammar, IncompleteIsToldFromInvalid) {
    struct Case {
        const char* bytes;
        Outcome::State state;
    };
    // An input is Incomplete while more bytes could still make it a response, so a literal with
    // all 11 bytes but no closing parenthesis and CRLF is still Incomplete. These are Invalid: a
    // {2} literal followed by more text, an unknown keyword, a non-number UID, trailing words
    // after EXISTS, and a bare CR inside a quoted string. UIDVALIDITY 4294967296 is one past the
    // 32-bit range, yet the response is Complete because an undecodable code stays in the text.
    const Case cases[] = {
        {"", Outcome::State::Incomplete},
        {"a1 OK done", Outcome::State::Incomplete},                     // no line end yet
        {"* 3 FETCH (UID 7 BODY[] {11}\r\nhello", Outcome::State::Incomplete},  // literal not all there
        {"* 3 FETCH (UID 7 BODY[] {11}\r\nhello world", Outcome::State::Incomplete},
        {"* 3 FETCH (UID 7 BODY[] {2}\r\nhello world)\r\n", Outcome::State::Invalid},  // a lying length
        {"* XYZZY whatever\r\n", Outcome::State::Invalid},
        {"* 3 FETCH (UID x)\r\n", Outcome::State::Invalid},
        {"* 3 EXISTS extra\r\n", Outcome::State::Invalid},
        {"* LIST (\\Noselect) \"/\" \"a\rb\"\r\n", Outcome::State::Invalid},
        {"* OK [UIDVALIDITY 4294967296] too big\r\n", Outcome::State::Complete},  // a bad code stays text
    };
    for (const auto& c : cases) {
        Arena arena;
        EXPECT_EQ(parse(c.bytes, arena).state, c.state) << c.bytes;
    }
}

TEST(ImapGrammar, QuotedStringsAreUnescapedAndLiteralsAreTakenAsTheyAre) {
    Arena arena;
    // The quoted form turns backslash-quote into a quote and a doubled backslash into one, so the
    // mailbox reads a"b\c.
    auto r = complete("* LIST () \"/\" \"a\\\"b\\\\c\"\r\n", arena);
    EXPECT_EQ(r.mailbox, "a\"b\\c");
    // A literal is taken byte for byte, backslash and quote included: {5} covers A, ", B, \, C.
    // The NIL delimiter leaves delimiter absent.
    r = complete("* LIST () NIL {5}\r\nA\"B\\C\r\n", arena);
    EXPECT_EQ(r.mailbox, "A\"B\\C");
    EXPECT_FALSE(r.delimiter);
}

TEST(ImapGrammar, OneResponseIsTakenFromTheStart) {
    Arena arena;
    auto out = parse("* 1 EXISTS\r\n* 2 RECENT\r\n", arena);
    ASSERT_EQ(out.state, Outcome::State::Complete);
    // "* 1 EXISTS" with its CRLF is 12 bytes. Only this first response is consumed, and the second
    // is left for a later call.
    EXPECT_EQ(out.consumed, 12u);
}

}  // namespace
}  // namespace vantrel::imap
