// The command session against the scripted peer: what a real server will not do (stale and
// foreign completions, cuts, lying literal lengths, huge literals, refused IDLE) and the exact
// lines the session writes.
#include <gtest/gtest.h>

#include <thread>

#include "imap/extensions/idle.hpp"
#include "imap/grammar.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/temp_home.hpp"

namespace vantrel::imap {
namespace {

using nlohmann::json;
using test_support::ScriptedImapPeer;
using test_support::TempHome;

using namespace test_support::script;

// start must run before session(), because it creates the peer that session() connects to. The
// scenario lists, for each connection, the steps the peer plays.
class ScriptedPeerSession : public ::testing::Test {
protected:
    void start(const json& scenario) { peer = std::make_unique<ScriptedImapPeer>(home.home() / "peer", scenario); }
    // The session wraps a connection the test opened itself; the peer's recorded lines hold only
    // the commands the tests write.
    Session session() { return Session(test_support::open_connection(peer->port(), peer->ca())); }

    TempHome home;
    std::unique_ptr<ScriptedImapPeer> peer;
};

TEST_F(ScriptedPeerSession, TagsCountFromOneOnEachConnection) {
    // The same script serves both connections, and each holds after its last step.
    const std::vector<json> steps{greeting(), expect(), send("$tag OK done\r\n"), expect(), send("$tag OK done\r\n"), hold()};
    start({{"connections", json::array({json(steps), json(steps)})}});
    Session a = session();
    Session b = session();
    ASSERT_TRUE(a.noop());
    ASSERT_TRUE(a.noop());
    ASSERT_TRUE(b.noop());
    // The counter equals the number of tagged commands written on that connection: a wrote a1 and
    // a2, b only a1.
    EXPECT_EQ(a.conn.tag_counter(), 2u);
    EXPECT_EQ(b.conn.tag_counter(), 1u);
    const auto lines = peer->received();
    // Each connection's first command is a1, so a1 NOOP appears twice and a2 NOOP once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "a1 NOOP\r\n"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "a2 NOOP\r\n"), 1);
}

TEST_F(ScriptedPeerSession, CompletionsAndTheirTexts) {
    start(one({greeting(),
               expect(), send("$tag NO\r\n"),
               expect(), send("$tag BAD Unknown command\r\n"),
               expect(), send("$tag NO [UNAVAILABLE] Temporary authentication failure.\r\n"),
               expect(), send("* 1 EXISTS\r\n* BYE bye\r\n$tag BYE really\r\n"),
               expect(), send("* BYE going away\r\n"), close_now()}));
    Session s = session();
    // A NO with no text gets the stock explanation.
    EXPECT_EQ(s.run_command_and_check_ok("X1").error().display(), "No Response: no explanation given");
    EXPECT_EQ(s.run_command_and_check_ok("X2").error().display(), "Bad Response: Unknown command");
    // The response code stays in the display text, brackets included.
    EXPECT_EQ(s.run_command_and_check_ok("X3").error().display(),
              "No Response: [UNAVAILABLE] Temporary authentication failure.");
    // An untagged BYE followed by a tagged BYE is reported as an unparseable status response, not
    // as Connection Lost.
    EXPECT_EQ(s.run_command_and_check_ok("X4").error().display(), "Unable to parse status response");
    // An untagged BYE followed by a closed socket is reported as a lost connection.
    EXPECT_EQ(s.run_command_and_check_ok("LOGOUT").error().display(), "Connection Lost");
}

TEST_F(ScriptedPeerSession, AStaleCompletionEmptiesTheBuffer) {
    // The second answer carries a completion tagged a1 while a2 is awaited.
    start(one({greeting(), expect(), send("$tag OK first\r\n"), expect(),
               send("* 2 EXISTS\r\na1 OK stale\r\n$tag OK late\r\n"), hold()}));
    Session s = session();
    ASSERT_TRUE(s.noop());
    // run_command writes the command without reading, so the reader can be driven directly below.
    ASSERT_TRUE(s.conn.run_command("NOOP"));
    std::string buffer;
    auto r = s.conn.read_response_onto_mode(buffer, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Unable to parse status response");
    // The error bytes run through the stale completion line, and the buffer is cleared rather than
    // left holding part of the answer.
    EXPECT_EQ(r.error().bytes, "* 2 EXISTS\r\na1 OK stale\r\n");
    EXPECT_TRUE(buffer.empty());
}

TEST_F(ScriptedPeerSession, LiteralsAreCollectedWhole) {
    // The literal {10} is h, e, l, l, o, CR, LF, w, o, r. The FLAGS after it belong to the same
    // FETCH, and the EXPUNGE and EXISTS around it are passed over.
    start(one({greeting(), expect(),
               send("* 2 EXPUNGE\r\n* 3 FETCH (UID 7 BODY[] {10}\r\nhello\r\nwor FLAGS (\\Seen))\r\n* 4 EXISTS\r\n"
                    "$tag OK done\r\n"),
               hold()}));
    Session s = session();
    auto fetched = s.uid_fetch("7", "(BODY.PEEK[] FLAGS)");
    ASSERT_TRUE(fetched) << fetched.error().display();
    const auto& list = fetched.value().value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].body(), "hello\r\nwor");
    EXPECT_EQ(list[0].uid, 7u);
    EXPECT_EQ(peer->received().back(), "a1 UID FETCH 7 (BODY.PEEK[] FLAGS)\r\n");
}

// A 20 MB message of short lines: the literal is read in one go and the grammar runs once for
// the FETCH response and once for the completion, not once per line.
TEST_F(ScriptedPeerSession, ATwentyMegabyteLiteralIsParsedABoundedNumberOfTimes) {
    // Twenty million bytes in 76-byte lines. runs_on_this_thread is sampled before and after, so
    // only the grammar runs from this fetch are counted.
    constexpr size_t kSize = 20'000'000;
    start(one({greeting(), expect(), send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(kSize) + "}\r\n"),
               {{"filler", kSize}, {"line", 76}}, send(")\r\n$tag OK done\r\n"), hold()}));
    Session s = session();
    const size_t before = grammar::runs_on_this_thread();
    auto fetched = s.uid_fetch("1", "BODY.PEEK[]");
    const size_t runs = grammar::runs_on_this_thread() - before;
    ASSERT_TRUE(fetched) << fetched.error().display();
    ASSERT_EQ(fetched.value().value().size(), 1u);
    // The whole literal is kept, its size equal to the announced length.
    EXPECT_EQ(fetched.value().value()[0].body()->size(), kSize);
    EXPECT_LE(runs, 3u);  // the reader twice; the decoder once (its FETCH)
}

// More records than one block of the reader holds, and a record larger than a block among
// them: every record keeps its own bytes.
TEST_F(ScriptedPeerSession, RecordsAcrossReaderBlocksKeepTheirBytes) {
    // One block plus 1000 bytes, so this literal cannot fit in a single reader block.
    constexpr size_t kBig = kResponseBlockBytes + 1000;
    // Lengths vary with uid % 700, so record ends fall at shifting places within blocks. For uid 1
    // the header is 9 + 1 + 1 + 1001 + 2 = 1014 bytes.
    auto header = [](uint32_t uid) { return "Subject: " + std::to_string(uid) + " " + std::string(1000 + uid % 700, 'x') + "\r\n"; };
    auto records = [&](uint32_t from, uint32_t to) {
        std::string out;
        for (uint32_t uid = from; uid <= to; ++uid)
            out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[HEADER] {" +
                   std::to_string(header(uid).size()) + "}\r\n" + header(uid) + ")\r\n";
        return out;
    };
    // Records 1 to 3000, then the oversized 3001, then an untagged OK that the decoder passes
    // over, then 3002 to 3100, all answering one command.
    start(one({greeting(), expect(), send(records(1, 3000)),
               send("* 3001 FETCH (UID 3001 BODY[HEADER] {" + std::to_string(kBig) + "}\r\n"),
               {{"filler", kBig}, {"line", 76}}, send(")\r\n* OK Still here\r\n" + records(3002, 3100) + "$tag OK done\r\n"),
               hold()}));
    Session s = session();
    auto fetched = s.uid_fetch("1:*", "BODY.PEEK[HEADER]");
    ASSERT_TRUE(fetched) << fetched.error().display();
    const auto& list = fetched.value().value();
    ASSERT_EQ(list.size(), 3100u);
    for (uint32_t i = 0; i < list.size(); ++i) {
        const uint32_t uid = i + 1;
        ASSERT_EQ(list[i].uid, uid);
        // The oversized header is checked by size only, since its filler comes from the peer.
        if (uid == 3001) EXPECT_EQ(list[i].header()->size(), kBig);
        else ASSERT_EQ(list[i].header(), header(uid)) << uid;
    }
}

// A response the FETCH decoder does not take is reported once the completion is read, so the
// next command finds the connection in step; a refused command still says so first.
TEST_F(ScriptedPeerSession, AnUnexpectedResponseAmidFetchesLeavesTheSessionInStep) {
    const std::string amid = "* 1 FETCH (UID 1 FLAGS ())\r\n* CAPABILITY IMAP4rev1\r\n* 2 FETCH (UID 2 FLAGS ())\r\n";
    // The same stray CAPABILITY comes twice, first with an OK completion and then with a NO, and a
    // third command follows.
    start(one({greeting(), expect(), send(amid + "$tag OK done\r\n"), expect(), send(amid + "$tag NO [SERVERBUG] oops\r\n"),
               expect(), send("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n$tag OK done\r\n"), hold()}));
    Session s = session();
    auto unexpected = s.uid_fetch("1:2", "FLAGS");
    ASSERT_FALSE(unexpected);
    // The stray line is reported as unexpected, with its kind, after the completion was read.
    EXPECT_TRUE(unexpected.error().is_parse_unexpected());
    EXPECT_EQ(unexpected.error().response_kind, Response::Kind::Capabilities);
    auto refused = s.uid_fetch("1:2", "FLAGS");
    ASSERT_FALSE(refused);
    // With a NO completion, the refusal is reported rather than the stray line.
    EXPECT_EQ(refused.error().display(), "No Response: [SERVERBUG] oops");
    auto next = s.uid_fetch("1", "FLAGS");
    // The third command succeeds, which shows the earlier answers were read in full.
    ASSERT_TRUE(next) << next.error().display();
    ASSERT_EQ(next.value().value().size(), 1u);
    EXPECT_EQ(next.value().value()[0].flags, std::vector<Flag>{Flag::from("\\Seen")});
}

TEST_F(ScriptedPeerSession, CutsAndLyingLiteralLengthsFailCleanly) {
    // One scenario per connection, used in order by the successive session() calls below.
    start({{"connections", json::array({
                               // cut in the middle of a literal
                               json({greeting(), expect(), send("* 1 FETCH (UID 1 BODY[] {100}\r\nonly a part"),
                                     close_now()}),
                               // a literal shorter than announced data: the rest is not a response
                               json({greeting(), expect(), send("* 1 FETCH (UID 1 BODY[] {2}\r\nhello)\r\n$tag OK\r\n"),
                                     hold()}),
                               // a literal longer than the data, then the server leaves
                               json({greeting(), expect(), send("* 1 FETCH (UID 1 BODY[] {60}\r\nhello)\r\n$tag OK\r\n"),
                                     close_now()}),
                               // the next connection works
                               json({greeting(), expect(), send("* 1 FETCH (UID 1 BODY[] {5}\r\nhello)\r\n$tag OK\r\n"),
                                     hold()}),
                           })}});
    // The {2} literal ends after "he", leaving "llo)" where the grammar wants more of the FETCH,
    // so the answer is unparseable. The {60} literal cannot be filled before the peer closes, so
    // that answer is a lost connection.
    const char* expected[] = {"Connection Lost", "Unable to parse status response", "Connection Lost"};
    for (const char* text : expected) {
        Session s = session();
        auto r = s.uid_fetch("1", "BODY.PEEK[]");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), text);
    }
    // A fresh connection after the failures still works.
    Session s = session();
    auto r = s.uid_fetch("1", "BODY.PEEK[]");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r.value().value()[0].body(), "hello");
}

TEST_F(ScriptedPeerSession, AResponseBeyondTheBoundIsRefusedBeforeItIsHeld) {
    // The first answer announces a 200,000,000-byte literal. The second opens a quoted string and
    // sends 1024 bytes more than kMaxResponseBytes without closing it.
    start({{"connections", json::array({
                               json({greeting(), expect(), send("* 1 FETCH (UID 1 BODY[] {200000000}\r\n"), hold()}),
                               json({greeting(), expect(), send("* 1 FETCH (UID 1 BODY[] \""),
                                     {{"filler", kMaxResponseBytes + 1024}, {"line", 0}}, hold()}),
                           })}});
    for (int i = 0; i < 2; ++i) {
        Session s = session();
        ASSERT_TRUE(s.conn.run_command("UID FETCH 1 BODY.PEEK[]"));
        std::string buffer;
        auto r = s.conn.read_response_onto_mode(buffer, false, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Unable to parse status response");
        // The error keeps at most kMaxResponseBytes of what was read, and the caller's buffer is
        // left empty.
        EXPECT_LE(r.error().bytes.size(), kMaxResponseBytes);
        EXPECT_TRUE(buffer.empty());
    }
}

TEST_F(ScriptedPeerSession, CompletionKeptAndRawIdentityLines) {
    start(one({greeting(),
               expect(), send("* 2 EXPUNGE\r\n$tag OK [COPYUID 385 304,319:320 956:958] Done\r\n"),
               expect(), send("* ID (\"name\" \"Zimbra\")\r\n$tag OK ID completed\r\n"),
               expect(), send("* ACL INBOX {5}\r\nalice lr\r\n$tag OK\r\n"), hold()}));
    Session s = session();
    // Returns every line read, untagged ones and the tagged completion, as received.
    auto moved = s.run_command_and_read_response_with_completion("UID MOVE 1:3 Archives");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved.value(), "* 2 EXPUNGE\r\na1 OK [COPYUID 385 304,319:320 956:958] Done\r\n");
    // The identity reader returns the untagged ID line alone, without the completion.
    auto id = s.run_command_and_read_identity_response("ID NIL");
    ASSERT_TRUE(id);
    EXPECT_EQ(id.value(), "* ID (\"name\" \"Zimbra\")\r\n");
    // A GETACL answer, although the command is sent and answered, is reported as unparseable.
    auto acl = s.run_command_and_read_identity_response("GETACL INBOX");
    ASSERT_FALSE(acl);
    EXPECT_EQ(acl.error().display(), "Unable to parse status response");
    // CAPABILITY and an empty command are refused before anything is written, and the first keeps
    // the command text as the error's bytes.
    EXPECT_EQ(s.run_command_and_read_identity_response("CAPABILITY").error().bytes, "CAPABILITY");
    EXPECT_TRUE(s.run_command_and_read_identity_response("").error().is_parse_invalid());
    EXPECT_EQ(peer->received().size(), 3u);  // nothing sent for the refused two
}

TEST_F(ScriptedPeerSession, ArgumentsAreCheckedBeforeAnythingIsWritten) {
    start(one({greeting(),
               expect(), send("* 0 EXISTS\r\n$tag OK selected\r\n"),
               expect(), send("$tag OK renamed\r\n"),
               expect(), send("+ go ahead\r\n"), literal_data(), send("* 0 EXISTS\r\n$tag OK selected\r\n"),
               expect(), send("$tag NO [TRYCREATE] no such folder\r\n"), hold()}));
    Session s = session();
    // An empty UID set returns an empty list without writing.
    EXPECT_EQ(s.uid_fetch("", "FLAGS").value().value().size(), 0u);
    // Each of these is refused with the offending character: a space in the UID set, CR in the
    // items, CR or NUL in a mailbox name, and LF inside a command.
    EXPECT_EQ(s.uid_fetch("1 ", "FLAGS").error().display(), "Invalid character in input: ' '");
    EXPECT_EQ(s.uid_fetch("1", "FLAGS\r\n").error().display(), "Invalid character in input: '\\r'");
    EXPECT_EQ(s.select("a\rb").error().display(), "Invalid character in input: '\\r'");
    EXPECT_EQ(s.select(std::string("a\0b", 3)).error().display(), "Invalid character in input: '\\0'");
    EXPECT_EQ(s.run_command_and_check_ok("NOOP\nNOOP").error().display(), "Invalid character in input: '\\n'");
    // The tag counter is still 0 and the peer saw nothing, so a tag is taken only once a command
    // passes its checks.
    EXPECT_EQ(s.conn.tag_counter(), 0u);
    EXPECT_TRUE(peer->received().empty());

    // Quotes and backslashes are escaped inside a quoted mailbox name, with each backslash
    // doubled, as the expected lines show.
    ASSERT_TRUE(s.select("say \"hi\""));
    ASSERT_TRUE(s.rename("a\\b", "c\\\\d"));
    // A non-ASCII name goes as a literal: Envoyés is 8 bytes in UTF-8 because é takes two. Its
    // bytes follow the peer's continuation.
    ASSERT_TRUE(s.select("Envoyés"));
    // The APPEND line announces {1}, but the peer answers NO instead of a continuation. The
    // message is never written, and the generic append error is returned.
    EXPECT_EQ(s.append_internal("Drafts", "x", {}, std::nullopt, false).error().display(),
              "Could not append mail to mailbox");
    const auto lines = peer->received();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "a1 SELECT \"say \\\"hi\\\"\"\r\n");
    EXPECT_EQ(lines[1], "a2 RENAME \"a\\\\b\" \"c\\\\\\\\d\"\r\n");
    EXPECT_EQ(lines[2], "a3 SELECT {8}\r\n");
    EXPECT_EQ(lines[3], "Envoyés\r\n");
    EXPECT_EQ(lines[4], "a4 APPEND \"Drafts\" () {1}\r\n");  // the message never went
}

TEST_F(ScriptedPeerSession, AppendSendsTheMessageAfterTheContinuation) {
    start(one({greeting(), expect(), send("+ Ready for literal data\r\n"), literal_data(),
               send("$tag OK [APPENDUID 1700000000 12] Append completed.\r\n"), hold()}));
    Session s = session();
    const DateTime date{1709644029, 3600};
    // Recent is dropped from the APPEND flag list, which goes out as (\Draft \Seen), and the date
    // is written in the append form.
    auto r = s.append_internal("Brouillons", "Subject: x", {Flag{Flag::Kind::Draft, {}}, Flag{Flag::Kind::Recent, {}},
                                                            Flag{Flag::Kind::Seen, {}}},
                               date, true);
    ASSERT_TRUE(r) << r.error().display();
    // The result is the tagged completion line.
    EXPECT_EQ(r.value(), "a1 OK [APPENDUID 1700000000 12] Append completed.\r\n");
    const auto lines = peer->received();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a1 APPEND \"Brouillons\" (\\Draft \\Seen) \"05-Mar-2024 14:07:09 +0100\" {10}\r\n");
    // The {10} literal carries "Subject: x", followed by the line end that closes the command.
    EXPECT_EQ(lines[1], "Subject: x\r\n");
}

TEST_F(ScriptedPeerSession, ALiteralArgumentRefusedByTheServer) {
    start(one({greeting(), expect(), send("a1 BAD no literals here\r\n"), hold()}));
    Session s = session();
    // A non-ASCII name needs a literal. A BAD where the continuation should be ends the command
    // with that text.
    EXPECT_EQ(s.select("Été").error().display(), "Bad Response: no literals here");
}

class ScriptedPeerIdle : public ScriptedPeerSession {};

TEST_F(ScriptedPeerIdle, KeepAlivesAreSkippedAndAnyOtherLineEndsTheWait) {
    // Keep-alive OK lines are skipped whatever their case, and the EXISTS line ends the wait.
    start(one({greeting(), expect(), send("+ idling\r\n* OK Still here\r\n* ok STILL HERE\r\n* 3 EXISTS\r\n* 1 RECENT\r\n"),
               expect(), send("$tag OK IDLE terminated\r\n"), hold()}));
    Session s = session();
    idle::Handle handle(s);
    ASSERT_TRUE(handle.init());
    auto outcome = handle.timed_wait(std::chrono::seconds(20));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome.value(), idle::WaitOutcome::MailboxChanged);
    // Only IDLE and DONE were written.
    EXPECT_EQ(peer->received(), (std::vector<std::string>{"a1 IDLE\r\n", "DONE\r\n"}));
    // The read timeout reads 30 seconds after the wait.
    EXPECT_EQ(s.conn.stream().read_timeout().value(), std::chrono::milliseconds(30000));
}

TEST_F(ScriptedPeerIdle, SilenceEndsTheWaitAndTheTimeOutIsRestored) {
    start(one({greeting(), expect(), send("+ idling\r\n"), expect(), send("$tag OK IDLE terminated\r\n"), hold()}));
    Session s = session();
    // A 30-second read timeout is set before IDLE, to be checked after the shorter wait.
    ASSERT_TRUE(s.conn.stream().set_read_timeout(std::chrono::seconds(30)));
    idle::Handle handle(s);
    ASSERT_TRUE(handle.init());
    auto outcome = handle.timed_wait(std::chrono::milliseconds(200));
    ASSERT_TRUE(outcome) << outcome.error().display();
    // 200 ms of silence ends the wait as TimedOut, DONE is written, and the previous timeout is
    // back in place.
    EXPECT_EQ(outcome.value(), idle::WaitOutcome::TimedOut);
    EXPECT_EQ(peer->received().back(), "DONE\r\n");
    EXPECT_EQ(s.conn.stream().read_timeout().value(), std::chrono::milliseconds(30000));
}

TEST_F(ScriptedPeerIdle, ARefusedIdleStillSendsDone) {
    start(one({greeting(), expect(), send("$tag NO IDLE not allowed\r\n"), expect(), send("DONE BAD what\r\n"), hold()}));
    Session s = session();
    {
        // The handle lives only in this block, so it is destroyed at the closing brace, and the
        // lines expected afterwards include DONE.
        idle::Handle handle(s);
        auto r = handle.init();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "No Response: IDLE not allowed");
    }
    // A short pause, so the peer has recorded DONE before its lines are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer->received(), (std::vector<std::string>{"a1 IDLE\r\n", "DONE\r\n"}));
}

TEST_F(ScriptedPeerIdle, ALostConnectionFailsTheWait) {
    // The peer closes right after the continuation.
    start(one({greeting(), expect(), send("+ idling\r\n"), close_now()}));
    Session s = session();
    idle::Handle handle(s);
    ASSERT_TRUE(handle.init());
    auto outcome = handle.timed_wait(std::chrono::seconds(20));
    ASSERT_FALSE(outcome);
    // A closed connection during the wait fails with Connection Lost rather than a timeout.
    EXPECT_EQ(outcome.error().display(), "Connection Lost");
}

}  // namespace
}  // namespace vantrel::imap
