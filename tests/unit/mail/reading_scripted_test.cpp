// The reading commands against the scripted peer, for what a real server will not send: the
// exact command lines, a FETCH without UID, a flags-only record before the one with the body,
// the part-wise fetch of a text with a large PDF, an omitted section, a 201-node BODYSTRUCTURE and a message past the response bound.
#include <gtest/gtest.h>

#include "mail/imap_client/body.hpp"
#include "mail/imap_client/body_light.hpp"
#include "mail/imap_client/envelopes.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/temp_home.hpp"

namespace vantrel::imap_client {
namespace {

using namespace test_support::script;
using test_support::ScriptedImapPeer;
using test_support::TempHome;

constexpr const char* kPassword = "motdepasse";

// An IMAP literal: the byte count in braces, CRLF, then the bytes, so a multibyte UTF-8 character
// counts as several bytes.
std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

// Greeting, then one client line (the LOGIN) answered with OK.
std::vector<nlohmann::json> logged_in() { return {greeting(), expect(), ok()}; }
nlohmann::json selected(uint32_t uidvalidity) {
    // The answer to SELECT; the UIDVALIDITY given here is the one the returned mails must carry.
    return send("* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidvalidity) + "] UIDs valid\r\n$tag OK [READ-WRITE] done\r\n");
}
std::vector<nlohmann::json> then(std::vector<nlohmann::json> a, const std::vector<nlohmann::json>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kHeader =
    "From: =?UTF-8?Q?Mairie_de_Sainte-C=C3=A9cile?= <mairie@example.org>\r\n"
    "To: ecole@ac-test.fr\r\nSubject: Cantine\r\nDate: Tue, 05 Mar 2024 09:16:00 +0100\r\n\r\n";

class ScriptedPeerReading : public ::testing::Test {
protected:
    std::string login() const {
        return std::string("lecture-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "@ac-test.fr";
    }
    // Each test calls this once, before any fetch; the peer's CA and port are wired the same way
    // as for the real server.
    void start(const nlohmann::json& scenario) {
        peer = std::make_unique<ScriptedImapPeer>(home.home() / "peer", scenario);
        home.env().set("VANTREL_TEST_CA", peer->ca());
        test_support::point_login_at(login(), peer->port());
    }
    // The first received line is the login, tagged a1, so index 0 is the SELECT a2; lines from
    // later connections follow in order.
    std::vector<std::string> lines_after_login() const {
        auto lines = peer->received();
        if (!lines.empty()) lines.erase(lines.begin());
        return lines;
    }
    body::FetchBodyOptions body_opts(uint32_t uid) const { return {login(), kPassword, "INBOX", uid, std::nullopt}; }

    TempHome home;
    std::unique_ptr<ScriptedImapPeer> peer;
};

TEST_F(ScriptedPeerReading, TheLimitKeepsTheHighestUidsAndAFetchWithoutUidIsSkipped) {
    // The first record has no UID and must be skipped; the second carries UID 7 with the keyword
    // Seen beside \Flagged.
    const std::string fetched = "* 1 FETCH (FLAGS (\\Seen))\r\n"
                                "* 3 FETCH (UID 7 FLAGS (\\Flagged Seen) RFC822.SIZE 321 INTERNALDATE \"05-Mar-2024 09:15:00 +0100\" "
                                "BODY[HEADER] " + literal(kHeader) + ")\r\n$tag OK done\r\n";
    // SEARCH answers five UIDs out of order; with a limit of 3 only the highest (30, 10, 7) are
    // fetched, listed in ascending order.
    auto first = then(logged_in(), {expect(), selected(42), expect(), send("* SEARCH 10 2 7 30 5\r\n$tag OK done\r\n"),
                                    expect(), send(fetched), expect(), ok()});
    // The second connection serves the limit-0 call: SELECT and SEARCH, then LOGOUT with no FETCH.
    auto second = then(logged_in(), {expect(), selected(42), expect(), send("* SEARCH 10 2 7 30 5\r\n$tag OK done\r\n"),
                                     expect(), ok()});
    start(connections({first, second}));

    // A date written 2024-3-5 keeps its unpadded day in SINCE ("5-Mar-2024"), while the padded
    // form in the second call gives "05-Mar-2024".
    auto r = envelopes::imap_fetch_envelopes_blocking({login(), kPassword, {"INBOX"}, "2024-3-5", 3});
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    auto lines = lines_after_login();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a2 SELECT \"INBOX\"\r\n");
    EXPECT_EQ(lines[1], "a3 UID SEARCH UNDELETED SINCE 5-Mar-2024\r\n");
    EXPECT_EQ(lines[2], "a4 UID FETCH 7,10,30 (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODY.PEEK[HEADER])\r\n");
    EXPECT_EQ(lines[3], "a5 LOGOUT\r\n");
    // Only UID 7 came back, so the result holds one mail although three were asked for.
    ASSERT_EQ(r.mails.size(), 1u);  // the record without UID gives nothing
    const auto& m = r.mails[0];
    EXPECT_EQ(m.uid, 7u);
    EXPECT_EQ(m.uidvalidity, 42u);
    EXPECT_EQ(m.from_name, "Mairie de Sainte-Cécile");
    EXPECT_TRUE(m.is_unread);  // the keyword "Seen" is not \Seen
    EXPECT_TRUE(m.flagged);
    EXPECT_EQ(m.size_bytes, 321u);
    // The Date is one minute after INTERNALDATE.
    EXPECT_EQ(m.received_at, "2024-03-05T08:15:00Z");
    EXPECT_EQ(m.sender_date_after_receipt, "2024-03-05T08:16:00Z");
    EXPECT_TRUE(r.failed_folders.empty());

    // A limit of 0 keeps nothing, sends no FETCH and is no failure.
    auto none = envelopes::imap_fetch_envelopes_blocking({login(), kPassword, {"INBOX"}, "2024-03-05", 0});
    ASSERT_TRUE(none.ok);
    EXPECT_TRUE(none.mails.empty());
    EXPECT_TRUE(none.folder_failures.empty());
    // Nine lines in all: five on the first connection (login, SELECT, SEARCH, FETCH, LOGOUT) and
    // four on the second, whose tags restart, so its LOGOUT is a4.
    ASSERT_TRUE(peer->wait_received(9));
    lines = peer->received();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[7], "a3 UID SEARCH UNDELETED SINCE 05-Mar-2024\r\n");
    EXPECT_EQ(lines[8], "a4 LOGOUT\r\n");
}

// Untagged status responses and mailbox updates may come at any time, also between the records
// of a long FETCH (a slow server's "* OK Still here"); an untagged BYE still ends the folder.
TEST_F(ScriptedPeerReading, UntaggedDataAmidTheRecordsIsPassedOverAndByeIsFatal) {
    // One FETCH record with sequence number n and the given UID; all records share the same
    // header.
    auto record = [](uint32_t n, uint32_t uid) {
        return "* " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) +
               " FLAGS () RFC822.SIZE 9 INTERNALDATE \"05-Mar-2024 09:15:00 +0100\" BODY[HEADER] " + literal(kHeader) +
               ")\r\n";
    };
    // With close set, the peer drops the connection right after the FETCH answer instead of
    // waiting for the next command.
    auto fetch_answering = [](const std::string& fetched, bool close) {
        std::vector<nlohmann::json> steps{expect(), selected(42), expect(), send("* SEARCH 7 10 30\r\n$tag OK done\r\n"),
                                          expect(), send(fetched)};
        steps.push_back(close ? close_now() : expect());
        return then(logged_in(), steps);
    };
    // Status responses, EXISTS, RECENT, NO, BAD, EXPUNGE, FLAGS and VANISHED between the records
    // must neither end the FETCH nor be read as records.
    const std::string interleaved = "* OK Still here\r\n" + record(1, 7) + "* 4 EXISTS\r\n* 1 RECENT\r\n" +
                                    "* NO [ALERT] Quota presque atteint\r\n" + record(2, 10) +
                                    "* BAD Erreur interne\r\n* 3 EXPUNGE\r\n* FLAGS (\\Seen \\Flagged)\r\n"
                                    "* VANISHED 12\r\n* OK [HIGHESTMODSEQ 99] x\r\n" +
                                    record(3, 30) + "* OK Still here\r\n$tag OK done\r\n";
    start(connections({fetch_answering(interleaved, false),
                       // the server leaves in the middle
                       fetch_answering(record(1, 7) + "* BYE Arrêt du serveur\r\n", true),
                       // BYE, then a completion as if nothing happened
                       fetch_answering(record(1, 7) + "* BYE Arrêt du serveur\r\n$tag OK done\r\n", false)}));

    // The first connection gives all three UIDs and no folder failure.
    auto r = envelopes::imap_fetch_envelopes_blocking({login(), kPassword, {"INBOX"}, "2024-03-05", 10});
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_TRUE(r.folder_failures.empty());
    ASSERT_EQ(r.mails.size(), 3u);
    EXPECT_EQ(r.mails[0].uid, 7u);
    EXPECT_EQ(r.mails[1].uid, 10u);
    EXPECT_EQ(r.mails[2].uid, 30u);
    EXPECT_EQ(r.mails[2].from_name, "Mairie de Sainte-Cécile");

    // Connections two and three: BYE followed by a close, and BYE followed by a tagged OK. Both
    // fail the folder at the fetch phase as connection_lost, the record sent before BYE is dropped
    // too, and the call itself stays ok.
    for (int cut = 0; cut < 2; ++cut) {
        auto gone = envelopes::imap_fetch_envelopes_blocking({login(), kPassword, {"INBOX"}, "2024-03-05", 10});
        ASSERT_TRUE(gone.ok) << gone.error.value_or("");
        EXPECT_TRUE(gone.mails.empty()) << cut;
        EXPECT_EQ(gone.failed_folders, std::vector<std::string>{"INBOX"}) << cut;
        ASSERT_EQ(gone.folder_failures.size(), 1u) << cut;
        EXPECT_EQ(gone.folder_failures[0].phase, "fetch") << cut;
        EXPECT_EQ(gone.folder_failures[0].kind, "connection_lost") << cut;
    }
}

TEST_F(ScriptedPeerReading, AWindowEndingAtZeroOpensNoSession) {
    start(one(logged_in()));
    // A window ending at 0, or ending below its start, is empty: the call succeeds without
    // connecting, so the scripted connection is never opened.
    auto r = envelopes::imap_fetch_envelopes_uid_window_blocking({login(), kPassword, "INBOX", 5, 0, 9});
    EXPECT_TRUE(r.ok);
    auto below = envelopes::imap_fetch_envelopes_uid_window_blocking({login(), kPassword, "INBOX", 5, 4, 9});
    EXPECT_TRUE(below.ok);
    EXPECT_EQ(peer->connections(), 0u);
}

const std::string kMessage = "From: a@example.org\r\nSubject: Sortie\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                             "Départ à 9 h.\r\n";

TEST_F(ScriptedPeerReading, TheRecordWithTheBodyIsChosen) {
    // A flags-only record for UID 5 comes first, and the result must take the later record that
    // carries BODY[].
    const std::string flags_then_body = "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 1 FETCH (UID 5 BODY[] " + literal(kMessage) +
                                        ")\r\n$tag OK done\r\n";
    // All four calls below run on this one connection, with a single login and SELECT and then one
    // FETCH each.
    start(one(then(logged_in(), {expect(), selected(3), expect(), send(flags_then_body), expect(),
                                 send("* 1 FETCH (UID 5 FLAGS ())\r\n$tag OK done\r\n"), expect(),
                                 send("* 2 FETCH (UID 6 BODY[] " + literal(kMessage) + ")\r\n$tag OK done\r\n"), expect(),
                                 send("$tag NO [SERVERBUG] oops\r\n"), hold()})));
    auto r = body::imap_fetch_body_blocking(body_opts(5));
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.body_text, "Départ à 9 h.\r\n");
    // Second call: only flags come back for UID 5.
    EXPECT_EQ(body::imap_fetch_body_blocking(body_opts(5)).error, "Corps IMAP absent dans la réponse FETCH");
    // Third call: the only record is for UID 6, so UID 5 counts as not found.
    EXPECT_EQ(body::imap_fetch_body_blocking(body_opts(5)).error, "Mail non trouvé");
    auto refused = body::imap_fetch_body_blocking(body_opts(5));
    // Fourth call: a tagged NO gives the server's text and no body.
    EXPECT_EQ(refused.error, "FETCH: No Response: [SERVERBUG] oops");
    EXPECT_FALSE(refused.body_text);
    const auto lines = lines_after_login();
    ASSERT_GE(lines.size(), 2u);
    // The body is asked for with PEEK, so \Seen is left alone.
    EXPECT_EQ(lines[1], "a3 UID FETCH 5 (UID BODY.PEEK[])\r\n");
}

// multipart/mixed: a text part and a large PDF.
const std::string kTextPart = "Bonjour,\r\nle compte rendu est joint.\r\n";
std::string mixed_structure(uint32_t pdf_octets) {
    // The text part's size is the exact length of kTextPart, over 2 lines; the PDF's encoded size
    // is the argument.
    return "(UID 5 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" " +
           std::to_string(kTextPart.size()) +
           " 2 NIL NIL NIL NIL)(\"APPLICATION\" \"PDF\" (\"NAME\" \"rapport.pdf\") NIL NIL \"BASE64\" " +
           std::to_string(pdf_octets) +
           " NIL (\"ATTACHMENT\" (\"FILENAME\" \"rapport.pdf\")) NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b1\") NIL NIL NIL))";
}
const std::string kMixedHeader = "From: a@example.org\r\nSubject: CR\r\nMIME-Version: 1.0\r\n"
                                 "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
const std::string kTextMime = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
const std::string kPdfMime = "Content-Type: application/pdf; name=\"rapport.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                             "Content-Disposition: attachment; filename=\"rapport.pdf\"\r\n\r\n";
std::string mixed_whole() {
    // A whole message matching that structure, with a short base64 body in place of the large PDF.
    return kMixedHeader + "--b1\r\n" + kTextMime + kTextPart + "\r\n--b1\r\n" + kPdfMime + "JVBERi0xLjQK\r\n--b1--\r\n";
}

// The usual case: a short text and a 3 MB PDF. The PDF stays on the server and is announced.
TEST_F(ScriptedPeerReading, ATextAndA3MbPdfCostTwoCommandsAndGiveOnePendingItem) {
    constexpr uint32_t kPdfOctets = 3'000'000;
    // The answer to the part-wise fetch: the header, part 1's MIME header and body, and only the
    // MIME header of part 2.
    const std::string parts = "* 1 FETCH (UID 5 BODY[HEADER] " + literal(kMixedHeader) + " BODY[1.MIME] " +
                              literal(kTextMime) + " BODY[1] " + literal(kTextPart) + " BODY[2.MIME] " + literal(kPdfMime) +
                              ")\r\n$tag OK done\r\n";
    start(one(then(logged_in(), {expect(), selected(3), expect(),
                                 send("* 1 FETCH " + mixed_structure(kPdfOctets) + "\r\n$tag OK done\r\n"), expect(),
                                 send(parts), hold()})));
    auto r = body_light::imap_fetch_body_light_blocking(body_opts(5));
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.body_text, kTextPart);
    ASSERT_EQ(r.attachments.size(), 1u);
    const auto& pdf = r.attachments[0];
    EXPECT_EQ(pdf.filename, "rapport.pdf");
    EXPECT_TRUE(pdf.pending);
    EXPECT_TRUE(pdf.content_base64.empty());
    // 3,000,000 * 57 / 78 gives 2,192,307 in integer arithmetic.
    EXPECT_EQ(pdf.size_bytes, uint64_t{kPdfOctets} * 57 / 78);
    // After the session's SELECT: the structure, then one part-wise fetch without BODY.PEEK[2].
    const auto lines = lines_after_login();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a2 SELECT \"INBOX\"\r\n");
    EXPECT_EQ(lines[1], "a3 UID FETCH 5 (UID BODYSTRUCTURE)\r\n");
    EXPECT_EQ(lines[2], "a4 UID FETCH 5 (UID BODY.PEEK[HEADER] BODY.PEEK[1.MIME] BODY.PEEK[1] BODY.PEEK[2.MIME])\r\n");
}

TEST_F(ScriptedPeerReading, AnOmittedSectionFallsBackToTheWholeMessage) {
    // Part 2's MIME header is missing from this answer, so the message cannot be rebuilt from its
    // parts.
    const std::string parts = "* 1 FETCH (UID 5 BODY[HEADER] " + literal(kMixedHeader) + " BODY[1.MIME] " +
                              literal(kTextMime) + " BODY[1] " + literal(kTextPart) + ")\r\n$tag OK done\r\n";
    start(one(then(logged_in(), {expect(), selected(3), expect(), send("* 1 FETCH " + mixed_structure(3'000'000) + "\r\n$tag OK done\r\n"),
                                 expect(), send(parts), expect(),
                                 send("* 1 FETCH (UID 5 BODY[] " + literal(mixed_whole()) + ")\r\n$tag OK done\r\n"), hold()})));
    testing::internal::CaptureStderr();
    auto r = body_light::imap_fetch_body_light_blocking(body_opts(5));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    // The fallback is logged, naming the missing section.
    EXPECT_NE(log.find("[imap_fetch_body_light] recomposition impossible (section 2.MIME absente), repli sur BODY.PEEK[]\n"),
              std::string::npos)
        << log;
    const auto lines = lines_after_login();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "a3 UID FETCH 5 (UID BODYSTRUCTURE)\r\n");
    EXPECT_EQ(lines[2], "a4 UID FETCH 5 (UID BODY.PEEK[HEADER] BODY.PEEK[1.MIME] BODY.PEEK[1] BODY.PEEK[2.MIME])\r\n");
    // The fallback fetches the whole message on the same session, as a5.
    EXPECT_EQ(lines[3], "a5 UID FETCH 5 (UID BODY.PEEK[])\r\n");
    ASSERT_EQ(r.attachments.size(), 1u);
    // Taken from the whole message, the PDF is no longer pending and carries its base64 content.
    EXPECT_FALSE(r.attachments[0].pending);
    EXPECT_EQ(r.attachments[0].content_base64, "JVBERi0xLjQK");
}

TEST_F(ScriptedPeerReading, APlanOfMoreThan200NodesIsNotUsed) {
    // 199 small text parts and one large PDF under the top: 201 nodes.
    std::string structure = "(UID 5 BODYSTRUCTURE (";
    // 199 text parts, one PDF and the multipart top make 201 nodes.
    for (int i = 0; i < 199; ++i) structure += "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)";
    structure += "(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 3000000 NIL NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b1\")))";
    start(one(then(logged_in(), {expect(), selected(3), expect(), send("* 1 FETCH " + structure + "\r\n$tag OK done\r\n"),
                                 expect(), send("* 1 FETCH (UID 5 BODY[] " + literal(mixed_whole()) + ")\r\n$tag OK done\r\n"),
                                 hold()})));
    auto r = body_light::imap_fetch_body_light_blocking(body_opts(5));
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    const auto lines = lines_after_login();
    ASSERT_EQ(lines.size(), 3u);
    // Past 200 nodes no plan is used: the structure fetch (a3) is followed directly by the whole
    // fetch (a4).
    EXPECT_EQ(lines[2], "a4 UID FETCH 5 (UID BODY.PEEK[])\r\n");
}

// A message past the IMAP layer's 128 MiB bound: refused whole without being read, and the
// session is not used again; the part-wise fetch still opens it with its large parts pending.
TEST_F(ScriptedPeerReading, AMessagePastTheResponseBoundIsOpenedOnlyPartWise) {
    // Seven PDFs of 20,000,000 octets make 140,000,000 octets, above 128 MiB (134,217,728 bytes).
    constexpr uint32_t kPdf = 20'000'000;
    std::string structure = "(UID 5 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" " +
                            std::to_string(kTextPart.size()) + " 2 NIL NIL NIL NIL)";
    std::string parts = "* 1 FETCH (UID 5 BODY[HEADER] " + literal(kMixedHeader) + " BODY[1.MIME] " + literal(kTextMime) +
                        " BODY[1] " + literal(kTextPart);
    std::string expected_items = "a4 UID FETCH 5 (UID BODY.PEEK[HEADER] BODY.PEEK[1.MIME] BODY.PEEK[1]";
    // Parts 2 to 8 are the seven PDFs; each appears only by its MIME header, both in the answer
    // and in the expected FETCH.
    for (int i = 2; i <= 8; ++i) {
        const std::string name = "scan" + std::to_string(i) + ".pdf";
        structure += "(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" " + std::to_string(kPdf) + " NIL NIL NIL NIL)";
        parts += " BODY[" + std::to_string(i) + ".MIME] " +
                 literal("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n");
        expected_items += " BODY.PEEK[" + std::to_string(i) + ".MIME]";
    }
    structure += " \"MIXED\" (\"BOUNDARY\" \"b1\") NIL NIL NIL))";
    parts += ")\r\n$tag OK done\r\n";
    // The first connection announces a literal of 140,000,000 bytes and sends none of them, so the
    // refusal rests on the announced size alone.
    auto whole = then(logged_in(), {expect(), selected(3), expect(), send("* 1 FETCH (UID 5 BODY[] {140000000}\r\n"), hold()});
    auto light = then(logged_in(), {expect(), selected(3), expect(), send("* 1 FETCH " + structure + "\r\n$tag OK done\r\n"),
                                    expect(), send(parts), hold()});
    start(connections({whole, light}));

    // The whole fetch is refused with its own message.
    auto refused = body::imap_fetch_body_blocking(body_opts(5));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Message trop volumineux pour être lu en entier");

    auto opened = body_light::imap_fetch_body_light_blocking(body_opts(5));
    ASSERT_TRUE(opened.ok) << opened.error.value_or("");
    // The light fetch opened a second connection rather than reusing the refused session.
    EXPECT_EQ(peer->connections(), 2u);  // the first session was dropped
    EXPECT_EQ(opened.body_text, kTextPart);
    ASSERT_EQ(opened.attachments.size(), 7u);
    for (const auto& a : opened.attachments) {
        EXPECT_TRUE(a.pending);
        // 20,000,000 * 57 / 78 gives 14,615,384 for each part.
        EXPECT_EQ(a.size_bytes, uint64_t{kPdf} * 57 / 78);
        EXPECT_TRUE(a.content_base64.empty());
    }
    // File names come from each part's MIME header (scan2.pdf to scan8.pdf), so the seventh is
    // scan8.pdf.
    EXPECT_EQ(opened.attachments[6].filename, "scan8.pdf");
    const auto lines = peer->received();
    // Seven lines: login, SELECT and whole FETCH on the first connection, then login, SELECT,
    // structure fetch and part fetch on the second, where tags restart.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[6], expected_items + ")\r\n");
}

}  // namespace
}  // namespace vantrel::imap_client
