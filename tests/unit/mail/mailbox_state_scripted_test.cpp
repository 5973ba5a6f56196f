// Mailbox state against the scripted peer, for what a real server will not do: no LIST-STATUS,
// a refused HIGHESTMODSEQ, incomplete STATUS answers, no QRESYNC, a VANISHED set of four
// billion UIDs, STORE answers without FETCH, a UIDVALIDITY of 0, and a Zimbra server whose
// shared trees must not be deleted on a doubt.
#include <gtest/gtest.h>

#include <algorithm>

#include "mail/imap_client/flags.hpp"
#include "mail/imap_client/folders.hpp"
#include "mail/imap_client/move_delete.hpp"
#include "mail/imap_client/pool.hpp"
#include "mail/imap_client/status.hpp"
#include "mail/imap_client/vanished.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/temp_home.hpp"

namespace vantrel::imap_client {
namespace {

using namespace test_support::script;
using nlohmann::json;
using test_support::ScriptedImapPeer;
using test_support::TempHome;

// Each test gets a fresh temporary home, a scripted peer started from a scenario, and a login
// routed to that peer.
class ScriptedPeerMailbox : public ::testing::Test {
protected:
    // Each test has a login of its own: pools live as long as the process.
    std::string login() const {
        return std::string("etat-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "@ac-test.fr";
    }
    std::unique_ptr<ScriptedImapPeer> start(const json& scenario) {
        // The peer keeps its files under the test's temporary home.
        auto peer = std::make_unique<ScriptedImapPeer>(home.home() / "peer", scenario);
        // The CA and the login routing are set before the peer is returned, so every later call
        // made with login() reaches this peer over TLS.
        home.env().set("VANTREL_TEST_CA", peer->ca());
        test_support::point_login_at(login(), peer->port());
        return peer;
    }
    // steps appends tail to head, building one connection's script from the login prologue plus
    // the test's own exchanges.
    static std::vector<json> steps(std::vector<json> head, const std::vector<json>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    // The prologue is the greeting, then the LOGIN command answered OK. It accounts for lines[0]
    // of received().
    static std::vector<json> logged_in() { return {greeting(), expect(), ok()}; }
    // Counts the received lines that contain the word anywhere, which is used to count commands by
    // name.
    static size_t count_containing(const std::vector<std::string>& lines, const std::string& word) {
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(word) != std::string::npos; }));
    }

    TempHome home;
};

TEST_F(ScriptedPeerMailbox, FolderStatusRetriesWithoutHighestModseqOnlyWhenRefused) {
    // One connection serves six calls in turn, each expect() consuming one client command.
    auto peer = start(one(steps(logged_in(), {
        // Refused attribute, in another letter case: the second STATUS.
        expect(), send("$tag BAD [CLIENTBUG] INVALID status attribute: HighestModSeq\r\n"),
        expect(), send("* STATUS Sent (MESSAGES 2 UIDNEXT 5 UIDVALIDITY 9)\r\n$tag OK done\r\n"),
        // Unknown folder: no second attempt.
        expect(), send("$tag NO Mailbox doesn't exist: Nope\r\n"),
        // UIDNEXT 0, then no UIDVALIDITY: incomplete.
        expect(), send("* STATUS Sent (MESSAGES 2 UIDNEXT 0 UIDVALIDITY 9 HIGHESTMODSEQ 4)\r\n$tag OK done\r\n"),
        expect(), send("* STATUS Sent (MESSAGES 2 UIDNEXT 5)\r\n$tag OK done\r\n"),
        // The retry fails too.
        expect(), send("$tag BAD Invalid status attribute HIGHESTMODSEQ\r\n"),
        expect(), send("$tag NO [SERVERBUG] later\r\n"),
        // Any letter case of the inbox matches the server's INBOX line.
        expect(), send("* STATUS INBOX (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 3 HIGHESTMODSEQ 8)\r\n$tag OK done\r\n"),
        hold()})));
    // call runs the blocking STATUS for one folder and returns its JSON text, so whole outcomes
    // compare as strings.
    auto call = [&](const std::string& folder) {
        return status::to_json(status::imap_folder_status_blocking({login(), "pw", folder})).dump();
    };
    // The BAD in mixed case counts as a refusal, so the retry without HIGHESTMODSEQ succeeds and
    // the output has no highestmodseq key.
    EXPECT_EQ(call("Sent"), R"({"ok":true,"folder":"Sent","messages":2,"uidnext":5,"uidvalidity":9})");
    EXPECT_EQ(call("Nope"), R"({"ok":false,"folder":"Nope","error":"STATUS Nope: No Response: Mailbox doesn't exist: Nope"})");
    // UIDNEXT 0 counts as incomplete, just as a UIDVALIDITY left out does on the next call.
    // Neither case is retried.
    EXPECT_EQ(call("Sent"), R"({"ok":false,"folder":"Sent","error":"STATUS Sent: réponse STATUS incomplète"})");
    EXPECT_EQ(call("Sent"), R"({"ok":false,"folder":"Sent","error":"STATUS Sent: réponse STATUS incomplète"})");
    // The retry's error is labelled "(sans HIGHESTMODSEQ)", which tells which attempt failed.
    EXPECT_EQ(call("Sent"),
              R"({"ok":false,"folder":"Sent","error":"STATUS Sent (sans HIGHESTMODSEQ): No Response: [SERVERBUG] later"})");
    EXPECT_EQ(call("iNbOx"),
              R"({"ok":true,"folder":"iNbOx","messages":1,"uidnext":2,"uidvalidity":3,"highestmodseq":8})");
    const auto lines = peer->received();
    // Nine lines: LOGIN plus eight STATUS commands, two for each of the two retried calls.
    ASSERT_EQ(lines.size(), 9u);
    // The folder name is quoted, and the retry drops only HIGHESTMODSEQ from the attribute list.
    EXPECT_EQ(lines[1], "a2 STATUS \"Sent\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)\r\n");
    EXPECT_EQ(lines[2], "a3 STATUS \"Sent\" (MESSAGES UIDNEXT UIDVALIDITY)\r\n");
    EXPECT_EQ(lines[3], "a4 STATUS \"Nope\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)\r\n");
    EXPECT_EQ(lines[4].substr(0, 10), "a5 STATUS ");
    EXPECT_EQ(peer->connections(), 1u);  // NO answers keep the pooled session
}

TEST_F(ScriptedPeerMailbox, ListStatusUnsupportedAnsweredAndFailedShapes) {
    // Six calls follow. Each starts with CAPABILITY, and the last call's connection closes instead
    // of answering.
    auto peer = start(one(steps(logged_in(), {
        expect(), send("* CAPABILITY IMAP4rev1 IDLE\r\n$tag OK done\r\n"),             // no LIST-STATUS
        expect(), send("$tag BAD not now\r\n"),                                         // CAPABILITY fails
        expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\n$tag OK done\r\n"),
        expect(), send("$tag BAD Invalid status attribute HIGHESTMODSEQ\r\n"),
        expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\n$tag OK done\r\n"),
        expect(), send("* LIST () \"/\" INBOX\r\n* STATUS \"INBOX\" (MESSAGES 4 UIDNEXT 5 UIDVALIDITY 6 HIGHESTMODSEQ 7)\r\n"
                       "* LIST () \"/\" \"Envoy&AOk-s\"\r\n* STATUS \"Envoy&AOk-s\" (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 6)\r\n"
                       "$tag OK done\r\n"),
        expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\n$tag OK done\r\n"),
        expect(), send("$tag NO [UNAVAILABLE] busy\r\n"),
        expect(), send("* CAPABILITY IMAP4rev1 LIST-STATUS\r\n$tag OK done\r\n"),
        expect(), close_now()})));
    auto call = [&] { return status::to_json(status::imap_list_status_blocking({login(), "pw"})).dump(); };
    const std::string unsupported = R"({"ok":true,"unsupported":true,"folders":[]})";
    // Three paths give unsupported with ok true: no LIST-STATUS capability, a failed CAPABILITY,
    // and a LIST-STATUS refusing HIGHESTMODSEQ, which is not retried without it.
    EXPECT_EQ(call(), unsupported);
    EXPECT_EQ(call(), unsupported);
    EXPECT_EQ(call(), unsupported);
    // Entries keep the server's order, unlike folder_infos, and highestmodseq appears only when
    // the server sent it.
    EXPECT_EQ(call(), R"({"ok":true,"unsupported":false,"folders":[)"
                      R"({"name":"INBOX","messages":4,"uidnext":5,"uidvalidity":6,"highestmodseq":7},)"
                      R"({"name":"Envoy&AOk-s","display_name":"Envoyés","messages":0,"uidnext":1,"uidvalidity":6}]})");
    // A NO answer is a failure with ok false, not the unsupported shape.
    EXPECT_EQ(call(), R"({"ok":false,"unsupported":false,"folders":[],"error":"LIST-STATUS: No Response: [UNAVAILABLE] busy"})");
    // A connection closed before the LIST answer reports Connection Lost behind the LIST-STATUS
    // prefix.
    const auto lost = status::imap_list_status_blocking({login(), "pw"});
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.error, "LIST-STATUS: Connection Lost");
    const auto lines = peer->received();
    // Index 4 is the first LIST, after LOGIN and three CAPABILITY commands.
    EXPECT_EQ(lines.at(4), "a5 LIST \"\" \"*\" RETURN (STATUS (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ))\r\n");
    EXPECT_EQ(lines.at(4).size(), 72u + 5u);  // tag and CR LF around the 72 characters
    // All six calls, including those answered BAD or NO, share one connection.
    EXPECT_EQ(peer->connections(), 1u);
}

TEST_F(ScriptedPeerMailbox, VanishedWithoutQresyncBeyondTheBoundAndRefusedEnable) {
    // With CONDSTORE alone the call stops after CAPABILITY, and the LOGOUT answer carries a BYE.
    const std::vector<json> no_qresync = steps(logged_in(), {
        expect(), send("* CAPABILITY IMAP4rev1 CONDSTORE\r\n$tag OK done\r\n"),
        expect(), send("* BYE bye\r\n$tag OK done\r\n")});
    // In this script the INBOX SELECT announces every 32-bit UID as vanished, the Sent SELECT
    // announces three UIDs, and the Gone SELECT fails.
    const std::vector<json> huge = steps(logged_in(), {
        expect(), send("* CAPABILITY IMAP4rev1 QRESYNC\r\n$tag OK done\r\n"),
        expect(), send("* ENABLED QRESYNC\r\n$tag OK done\r\n"),
        expect(), send("* OK [UIDVALIDITY 7] ok\r\n* OK [HIGHESTMODSEQ 30] ok\r\n* VANISHED (EARLIER) 1:4294967295\r\n"
                       "$tag OK [READ-WRITE] done\r\n"),
        expect(), send("* OK [UIDVALIDITY 7] ok\r\n* VANISHED (EARLIER) 3,5:6\r\n$tag OK done\r\n"),
        expect(), send("$tag NO no such folder\r\n"),
        hold()});
    // Here QRESYNC is advertised, but ENABLE gets BAD.
    const std::vector<json> refused = steps(logged_in(), {
        expect(), send("* CAPABILITY IMAP4rev1 QRESYNC\r\n$tag OK done\r\n"),
        expect(), send("$tag BAD no\r\n"), hold()});
    // The three scripts serve successive connections, one for each call below.
    auto peer = start(connections({no_qresync, huge, refused}));

    // There are three cursors of folder, UIDVALIDITY and mod-sequence. The Gone cursor's
    // UIDVALIDITY 3 reappears in its failed outcome.
    const vanished::VanishedSinceOptions options{login(), "pw", {{"INBOX", 7, 10}, {"Sent", 7, 11}, {"Gone", 3, 1}}};
    // Without QRESYNC the call reports unsupported with no folders. It sends only LOGIN,
    // CAPABILITY and LOGOUT, so no folder is selected.
    EXPECT_EQ(vanished::to_json(vanished::imap_vanished_since_blocking(options)).dump(),
              R"({"ok":true,"folders":[],"unsupported":true})");
    EXPECT_EQ(peer->received(), (std::vector<std::string>{"a1 LOGIN \"" + login() + "\" \"pw\"\r\n", "a2 CAPABILITY\r\n",
                                                          "a3 LOGOUT\r\n"}));

    // Each folder answers for itself. INBOX beyond the bound is not ok but keeps its codes. Sent
    // lists its expanded UIDs and has no highestmodseq because its SELECT sent none. Gone's NO
    // falls back to the cursor's UIDVALIDITY. The call as a whole stays ok.
    EXPECT_EQ(vanished::to_json(vanished::imap_vanished_since_blocking(options)).dump(),
              R"({"ok":true,"folders":[)"
              R"({"folder":"INBOX","uidvalidity":7,"highestmodseq":30,"vanished_uids":[],"ok":false},)"
              R"({"folder":"Sent","uidvalidity":7,"vanished_uids":[3,5,6],"ok":true},)"
              R"({"folder":"Gone","uidvalidity":3,"vanished_uids":[],"ok":false}],"unsupported":false})");
    // received() accumulates across connections, so index 5 is the third line of the second
    // connection, after the first connection's three lines.
    const auto lines = peer->received();
    EXPECT_EQ(lines.at(5), "a3 ENABLE QRESYNC\r\n");
    // SELECT passes the cursor's UIDVALIDITY, then its mod-sequence, as the QRESYNC parameters.
    EXPECT_EQ(lines.at(6), "a4 SELECT \"INBOX\" (QRESYNC (7 10))\r\n");

    // A refused ENABLE fails the whole call, unlike a failed SELECT, which only marks its own
    // folder.
    EXPECT_EQ(vanished::to_json(vanished::imap_vanished_since_blocking(options)).dump(),
              R"({"ok":false,"folders":[],"unsupported":false,"error":"ENABLE QRESYNC: Bad Response: no"})");
}

TEST_F(ScriptedPeerMailbox, StoreAnswersWithoutFetchConfirmNothing) {
    // The SELECT answer gives UIDVALIDITY 42. The later STORE answers are a plain OK, or FETCH
    // lines with or without a UID.
    auto peer = start(one(steps(logged_in(), {
        expect(), send("* 3 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n$tag OK [READ-WRITE] done\r\n"),
        expect(), ok(),                                                        // STORE of the read mark
        expect(), ok(),                                                        // STORE of the flagged mark
        expect(), send("* 1 FETCH (FLAGS (\\Flagged))\r\n* 2 FETCH (UID 9 FLAGS ())\r\n$tag OK done\r\n"),
        expect(), send("* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 7 FLAGS ())\r\n$tag OK done\r\n"),
        expect(), send("* 1 FETCH (UID 5 FLAGS ())\r\n$tag OK done\r\n"),
        hold()})));
    // unread passes an expected UIDVALIDITY, which is compared with that of the selected folder.
    auto unread = [&](uint32_t uid, std::optional<uint32_t> expected) {
        return to_json(flags::imap_set_unread_blocking({login(), "pw", "INBOX", uid, true, expected})).dump();
    };
    auto flagged = [&](uint32_t uid) {
        return to_json(flags::imap_set_flagged_blocking({login(), "pw", "INBOX", uid, true, std::nullopt})).dump();
    };
    // The STORE was answered OK with no FETCH, so nothing confirms the change and the UID is
    // reported stale.
    EXPECT_EQ(unread(4, 42u),
              R"j({"ok":false,"error":"STALE_UID: flags non confirmés pour 1/1 UID(s) de INBOX (à relocaliser)"})j");
    EXPECT_EQ(flagged(4), R"({"ok":false,"error":"STALE_UID: favori non confirmé pour l’UID demandé"})");
    // For UID 9, one FETCH has no UID and the other shows UID 9 without \Flagged, so neither
    // confirms.
    EXPECT_EQ(flagged(9), R"({"ok":false,"error":"STALE_UID: favori non confirmé pour l’UID demandé"})");
    const size_t before = peer->received().size();
    // UID 0 is refused before any command is sent. An expected 41 against the session's 42 is
    // refused in the same way.
    EXPECT_EQ(flagged(0), R"({"ok":false,"error":"UID invalide"})");
    EXPECT_EQ(unread(4, 41u), R"({"ok":false,"error":"STALE_UIDVALIDITY: attendu 41, serveur 42 sur INBOX"})");
    EXPECT_EQ(peer->received().size(), before);  // neither sent anything

    // A list with a repeated UID: the set keeps it, the count does not; an empty list sends nothing.
    auto batch = imap_pool::with_folder_session_background<Unit>(login(), "pw", "INBOX", [](imap::Session& s) {
        // unread false adds \Seen. The FETCH shows UID 5 seen and UID 7 not, so one of the two
        // distinct UIDs stays unconfirmed.
        return batch::set_unread_in_session(s, {5, 5, 7}, false, "INBOX");
    });
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "STALE_UID: flags non confirmés pour 1/2 UID(s) de INBOX (à relocaliser)");
    auto unread_zero = imap_pool::with_folder_session_background<Unit>(login(), "pw", "INBOX", [](imap::Session& s) {
        // The empty list returns success without sending anything. Only then is UID 5 marked
        // unread, confirmed by its FETCH with empty flags.
        if (auto empty = batch::set_unread_in_session(s, {}, true, "INBOX"); !empty) return empty;
        return batch::set_unread_in_session(s, {5}, true, "INBOX");
    });
    EXPECT_TRUE(unread_zero) << unread_zero.error();
    const auto lines = peer->received();
    // Seven lines: LOGIN, one SELECT and five STOREs, with UID 9's flag STORE at lines[4].
    ASSERT_EQ(lines.size(), 7u);
    // Marking unread removes \Seen, and flagging adds \Flagged.
    EXPECT_EQ(lines[2], "a3 UID STORE 4 -FLAGS (\\Seen)\r\n");
    EXPECT_EQ(lines[3], "a4 UID STORE 4 +FLAGS (\\Flagged)\r\n");
    EXPECT_EQ(lines[5], "a6 UID STORE 5,5,7 +FLAGS (\\Seen)\r\n");
    EXPECT_EQ(lines[6], "a7 UID STORE 5 -FLAGS (\\Seen)\r\n");
}

TEST_F(ScriptedPeerMailbox, LocateSkipsAFolderWithoutUidValidityAndSendsNothingForAnEmptyId) {
    // The answers in order are: the refused SELECT of Missing, then SELECT Other with its SEARCH
    // and FETCH, a second SEARCH, SELECT Zero with UIDVALIDITY 0, and a last SELECT for the
    // line-break case.
    auto peer = start(one(steps(logged_in(), {
        expect(), send("$tag NO [NONEXISTENT] no such folder\r\n"),
        expect(), send("* 1 EXISTS\r\n* OK [UIDVALIDITY 4] ok\r\n$tag OK done\r\n"),
        expect(), send("* SEARCH 2\r\n$tag OK done\r\n"),
        expect(), send("* 1 FETCH (UID 2 ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL \"<ID@x>\"))\r\n$tag OK done\r\n"),
        expect(), send("* SEARCH\r\n$tag OK done\r\n"),
        expect(), send("* 2 EXISTS\r\n* OK [UIDVALIDITY 0] zero\r\n$tag OK done\r\n"),
        expect(), send("* 1 EXISTS\r\n* OK [UIDVALIDITY 4] ok\r\n$tag OK done\r\n"),
        hold()})));
    // This is a direct session rather than the pool, so every command of the locate calls shows in
    // received().
    imap::Session session = test_support::open_session(peer->port(), peer->ca(), login(), "pw");
    for (const auto& folders : {std::vector<std::string>{}, std::vector<std::string>{"INBOX"}}) {
        // An identifier that normalises to empty is refused even when there is no folder to
        // search.
        auto empty = move_delete::locate_message_id(session, folders, "  <<>> ");
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error(), "Recherche IMAP impossible : Message-ID vide");
    }
    // With no folders and a non-empty identifier, the result is success with no location.
    auto nowhere = move_delete::locate_message_id(session, {}, "<id@x>");
    ASSERT_TRUE(nowhere);
    EXPECT_FALSE(nowhere.value());
    EXPECT_EQ(peer->received().size(), 1u);  // the login alone

    // "Other": the hit's envelope says "ID@x", another identifier (case counts), which leaves
    // nothing remembered; the failure reported is the last one, that of "Zero".
    auto skipped = move_delete::locate_message_id(session, {"Missing", "Other", "Zero"}, "id@x");
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error(), "Recherche IMAP incomplète : SELECT: UIDVALIDITY manquante");
    const auto lines = peer->received();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "a2 SELECT \"Missing\"\r\n");
    // The search value is the normalised identifier, quoted.
    EXPECT_EQ(lines[3], "a4 UID SEARCH HEADER Message-ID \"id@x\"\r\n");
    EXPECT_EQ(lines[4], "a5 UID FETCH 2 (UID ENVELOPE)\r\n");
    EXPECT_EQ(lines[5], "a6 UID SEARCH HEADER Message-ID \"<id@x>\"\r\n");
    EXPECT_EQ(lines[6], "a7 SELECT \"Zero\"\r\n");

    // A line break never reaches the server: both searches are refused before anything is sent.
    auto line_break = move_delete::locate_message_id(session, {"Other"}, "a\r\nb");
    ASSERT_FALSE(line_break);
    // The error names the SEARCH step and reports the search as incomplete.
    EXPECT_EQ(line_break.error().rfind("Recherche IMAP incomplète : SEARCH: ", 0), 0u) << line_break.error();
    EXPECT_EQ(peer->received().size(), 8u);  // the SELECT alone
}

// A Zimbra server where "Partage" is shared by proprio@ac-test.fr and mounted in the
// director's tree; its owner-side path is "/home/proprio@ac-test.fr/Documents".
json zimbra_tree(uint32_t owner_side_uidnext) {
    // The acl arrays list the users holding rights. Partage and its subfolder carry both users,
    // while the owner-side paths carry only the owner.
    const json acl = {"proprio@ac-test.fr", "directrice@ac-test.fr"};
    // The status values of the two Sub entries match except the owner side's second one, which is
    // the parameter. 7 makes the two views alike, and any other value makes them differ.
    return {{"user", "directrice@ac-test.fr"},
            {"folders",
             {{{"name", "INBOX"}, {"acl", {"directrice@ac-test.fr"}}},
              {{"name", "Partage"}, {"acl", acl}, {"status", {2, 10, 5}}},
              {{"name", "Partage/Sub"}, {"acl", acl}, {"status", {1, 7, 9}}},
              {{"name", "/home/proprio@ac-test.fr/Documents"}, {"acl", {"proprio@ac-test.fr"}}, {"status", {2, 10, 5}}},
              {{"name", "/home/proprio@ac-test.fr/Documents/Sub"},
               {"acl", {"proprio@ac-test.fr"}},
               {"status", {1, owner_side_uidnext, 9}},
               {"gone_with", {"Partage/Sub"}}}}}};
}

TEST_F(ScriptedPeerMailbox, ZimbraSharedTreesAreRefusedOnADoubt) {
    // With 8, the shared and owner-side views of Sub differ.
    auto peer = start(zimbra(zimbra_tree(8)));
    auto remove = [&](const std::string& path, bool recursive) {
        return to_json(folders::delete_folder_blocking({login(), "pw", path, recursive})).dump();
    };
    // The changed-folder refusal comes before any DELETE is sent.
    EXPECT_EQ(remove("Partage/Sub", false),
              R"({"ok":false,"error":"DELETE: Le dossier Zimbra a changé : aucune suppression effectuée"})");
    // From here on the scenario gives 7, so the Sub views agree.
    peer->set_scenario(zimbra(zimbra_tree(7)));
    // Even with the views alike, the recursive delete of Partage is refused with the
    // inconsistent-targets message.
    EXPECT_EQ(remove("Partage", true),
              R"({"ok":false,"error":"DELETE: Cibles propriétaires incohérentes : aucune suppression effectuée"})");
    // Both refused calls sent no DELETE, and each ended with a LOGOUT.
    EXPECT_EQ(count_containing(peer->received(), " DELETE "), 0u);
    EXPECT_EQ(count_containing(peer->received(), " LOGOUT"), 2u);
    const auto lines = peer->received();
    // The checks include a GETACL on the shared path and a LIST of the owner's home subtree.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "a4 GETACL \"Partage/Sub\"\r\n"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "a6 LIST \"\" \"/home/proprio@ac-test.fr/*\"\r\n"), lines.end());

    // With both views alike, the subfolder is deleted under its owner-side path.
    EXPECT_EQ(remove("Partage/Sub", false), R"({"ok":true})");
    // The DELETE names the owner-side path, not the path in the director's tree, and it is the
    // only DELETE sent so far.
    EXPECT_EQ(count_containing(peer->received(), " DELETE \"/home/proprio@ac-test.fr/Documents/Sub\""), 1u);
    EXPECT_EQ(count_containing(peer->received(), " DELETE "), 1u);
}

TEST_F(ScriptedPeerMailbox, RecursiveDeleteOrderAndASubfolderAppearingDuringTheWalk) {
    const json own = {"directrice@ac-test.fr"};
    // tree builds a Dovecot listing with A/B twice and children before their parent. When appears
    // is set, A/B/C carries then_add naming A/B/Nouveau.
    auto tree = [&](bool appears) {
        json c{{"name", "A"}, {"acl", own}};
        json b{{"name", "A/B/C"}, {"acl", own}};
        if (appears) b["then_add"] = {"A/B/Nouveau"};
        return json{{"server", "Dovecot"},
                    {"folders", {{{"name", "INBOX"}}, {{"name", "A/D"}}, c, {{"name", "A/B"}}, b, {{"name", "A/B"}}}}};
    };
    auto peer = start(zimbra(tree(false)));
    auto remove = [&](const std::string& path, bool recursive) {
        return to_json(folders::delete_folder_blocking({login(), "pw", path, recursive})).dump();
    };
    // A folder with subfolders needs recursive set before anything is deleted.
    EXPECT_EQ(remove("A", false),
              R"({"ok":false,"error":"DELETE: Le dossier contient des sous-dossiers : confirmation récursive nécessaire"})");
    EXPECT_EQ(remove("A", true), R"({"ok":true})");
    // The paths of the DELETE commands are collected in the order they were sent.
    std::vector<std::string> deleted;
    for (const auto& line : peer->received())
        if (line.find(" DELETE ") != std::string::npos) deleted.push_back(line.substr(line.find(" DELETE ") + 8));
    // This is the same order as deletion_order gives in the unit test: descendants first, A last.
    EXPECT_EQ(deleted, (std::vector<std::string>{"\"A/B/C\"\r\n", "\"A/B\"\r\n", "\"A/D\"\r\n", "\"A\"\r\n"}));

    peer->set_scenario(zimbra(tree(true)));
    // After A/B/C is deleted the added subfolder shows up, and the walk stops with a request to
    // refresh.
    EXPECT_EQ(remove("A", true),
              R"({"ok":false,"error":"DELETE: Un sous-dossier subsiste ou est apparu : suppression interrompue, actualisez les dossiers"})");
    EXPECT_EQ(count_containing(peer->received(), " DELETE "), 5u);  // A/B/C only, this time
}

}  // namespace
}  // namespace vantrel::imap_client
