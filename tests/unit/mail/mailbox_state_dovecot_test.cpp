// Mailbox state against a real Dovecot: folder status through the command harness, expunge
// tracking, UID listing, flags seen by another client, the Message-ID lookup of a message that
// another client moved, and the folder commands with the guarded delete.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mail/imap_client/flags.hpp"
#include "mail/imap_client/folders.hpp"
#include "mail/imap_client/move_delete.hpp"
#include "mail/imap_client/search.hpp"
#include "mail/imap_client/status.hpp"
#include "mail/imap_client/vanished.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

#ifndef VANTREL_TEST_CMD
#error "VANTREL_TEST_CMD must name build/test/vantrel-cmd"
#endif

namespace vantrel::imap_client {
namespace {

using nlohmann::json;
using test_support::DovecotServer;
using test_support::TempHome;

// Builds a minimal raw message with CRLF line ends. The Message-ID header holds id exactly as
// given, which lets the lookup test plant a lookalike.
std::string message(const std::string& id, const std::string& subject) {
    return "From: parent@example.org\r\nTo: directrice@ac-test.fr\r\nSubject: " + subject + "\r\nMessage-ID: " + id +
           "\r\n\r\nBonjour.\r\n";
}

// The login is derived from the running test's name, so each test gets its own user.
std::string login_name() {
    // Dovecot looks logins up in lower case.
    return text::to_lower_ascii(std::string("etat-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                "@ac-test.fr");
}

// Fixture with a Dovecot server for one user, four folders and a second client session on the same
// account.
class DovecotMailbox : public ::testing::Test {
protected:
    // Members are built in declaration order, so home and user exist before the server starts.
    // "Envoy&AOk-s" is the modified UTF-7 wire name of "Envoyés". "Autres" holds a message whose
    // Message-ID only contains m2's.
    DovecotMailbox()
        : user(login_name()),
          server(home.home() / "dovecot",
                 {{user,
                   test_support::kPlantedMailPassword,
                   {{"INBOX", {message("<m1@ac-test.fr>", "Absence"), message("<m2@ac-test.fr>", "Cantine"),
                               message("<m3@ac-test.fr>", "Sortie")}},
                    {"Envoy&AOk-s", {message("<e1@ac-test.fr>", "Réponse")}},
                    {"Archives", {message("<a1@ac-test.fr>", "Ancien"), message("<a2@ac-test.fr>", "Ancien 2")}},
                    {"Autres", {message("<m2@ac-test.fr.copie>", "Copie")}}}}}) {
        // Makes the client accept the server's certificate and routes this login to the server's
        // port.
        home.env().set("VANTREL_TEST_CA", server.ca());
        test_support::point_login_at(user, server.port());
    }
    // Another mail client of the same account.
    imap::Session other() { return test_support::open_session(server.port(), server.ca(), user, password); }
    // A failed ASSERT in this helper returns only from the helper. The test goes on with the
    // failure recorded.
    static void run(imap::Session& s, const std::string& command) {
        auto r = s.run_command_and_check_ok(command);
        ASSERT_TRUE(r) << command << ": " << r.error().display();
    }
    // Returns the raw FETCH response, or the error text on failure, so callers can search either
    // one for a flag name.
    static std::string flags_of(imap::Session& s, uint32_t uid) {
        auto r = s.run_command_and_read_response("UID FETCH " + std::to_string(uid) + " (FLAGS)");
        return r ? r.value() : r.error().display();
    }
    status::FolderStatusResult folder_status(const std::string& folder) {
        return status::imap_folder_status_blocking({user, password, folder});
    }
    // Returns the folder names in wire form, in the order the listing gives them.
    std::vector<std::string> folder_names() {
        auto listed = folders::list_folders_blocking({user, password});
        std::vector<std::string> names;
        for (const auto& f : listed.folders) names.push_back(f.name);
        return names;
    }

    TempHome home;
    std::string user;
    std::string password = test_support::kPlantedMailPassword;
    DovecotServer server;
};

// Runs the command binary once with all the args, given as pairs of a command name and its JSON
// options, within 120 s. Each stdout line is parsed as one JSON answer, and a line that is not
// JSON throws.
std::vector<json> answers(const std::vector<std::string>& args) {
    auto outcome = subprocess::run(VANTREL_TEST_CMD, args, std::chrono::seconds(120));
    std::vector<json> lines;
    std::istringstream out(outcome.out);
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    return lines;
}

TEST(DovecotMailboxCommands, StatusOfTheInboxAndOfEveryFolderThroughTheHarness) {
    TempHome home;
    DovecotServer server(home.home() / "dovecot",
                         {{"directrice@ac-test.fr", test_support::kPlantedMailPassword,
                           {{"INBOX", {message("<m1@ac-test.fr>", "Absence")}}, {"Envoy&AOk-s", {}}}}});
    home.env().set("VANTREL_TEST_CA", server.ca());
    const json credentials{{"email", "directrice@ac-test.fr"}, {"password", test_support::kPlantedMailPassword}};
    json one = credentials;
    one["folder"] = "inbox";
    // The answers are: account setup, status of "inbox", status of every folder, status with no
    // folder, set_flagged with four elements, and delete of INBOX.
    const auto lines = answers(
        {"set_account_config",
         json{{"opts", {{"imapHost", "localhost"}, {"imapPort", server.port()}, {"smtpHost", "localhost"},
                        {"emailDomain", "ac-test.fr"}}}}.dump(),
         "imap_folder_status", json{{"opts", one}}.dump(), "imap_list_status", json{{"opts", credentials}}.dump(),
         "imap_folder_status", json{{"opts", credentials}}.dump(),
         "imap_set_flagged", R"({"opts":["directrice@ac-test.fr","","INBOX",1]})",
         "imap_delete_folder",
         json{{"opts", {{"email", "directrice@ac-test.fr"}, {"password", test_support::kPlantedMailPassword}, {"path", "INBOX"}}}}
             .dump()});
    ASSERT_EQ(lines.size(), 6u);
    const json& inbox = lines[1].at("value");
    EXPECT_EQ(inbox.at("ok"), true);
    // The folder comes back as given, lower case kept.
    EXPECT_EQ(inbox.at("folder"), "inbox");
    EXPECT_EQ(inbox.at("messages"), 1);
    ASSERT_TRUE(inbox.contains("highestmodseq"));
    EXPECT_FALSE(inbox.contains("error"));

    const json& all = lines[2].at("value");
    EXPECT_EQ(all.at("ok"), true);
    EXPECT_EQ(all.at("unsupported"), false);
    std::map<std::string, json> by_name;
    for (const auto& f : all.at("folders")) by_name[f.at("name").get<std::string>()] = f;
    ASSERT_EQ(by_name.size(), 2u) << all.dump();
    // The listing agrees with the single-folder status on every counter.
    for (const char* key : {"messages", "uidnext", "uidvalidity", "highestmodseq"})
        EXPECT_EQ(by_name["INBOX"].at(key), inbox.at(key)) << key;
    // INBOX has no display name, while the encoded folder shows its decoded name.
    EXPECT_FALSE(by_name["INBOX"].contains("display_name"));
    EXPECT_EQ(by_name["Envoy&AOk-s"].at("display_name"), "Envoyés");

    // A bad argument fails the whole command, so the outer ok is false.
    EXPECT_EQ(lines[3], (json{{"ok", false},
                              {"error", "invalid args `opts` for command `imap_folder_status`: missing field `folder`"}}));
    EXPECT_EQ(lines[4], (json{{"ok", false},
                              {"error", "invalid args `opts` for command `imap_set_flagged`: invalid length 4, expected "
                                        "struct FavoriteOptions with 5 to 6 elements"}}))
        << lines[4].dump();
    // A refused delete is a successful command whose inner value reports ok false.
    EXPECT_EQ(lines[5], (json{{"ok", true},
                              {"value", {{"ok", false}, {"error", "DELETE: Dossier protégé ou chemin IMAP invalide"}}}}));
}

TEST_F(DovecotMailbox, ExpungedMessagesAndARecreatedFolderSinceTheCursor) {
    // These statuses are the cursor: each folder's uidvalidity and highestmodseq before the
    // changes.
    const auto inbox = folder_status("INBOX");
    const auto archives = folder_status("Archives");
    ASSERT_TRUE(inbox.ok && archives.ok) << inbox.error.value_or("") << archives.error.value_or("");
    ASSERT_TRUE(inbox.highestmodseq);
    {
        // Another client expunges uids 1 and 2 and deletes and recreates Archives, which gives it
        // a new uidvalidity.
        imap::Session s = other();
        run(s, "SELECT INBOX");
        run(s, "UID STORE 1,2 +FLAGS.SILENT (\\Deleted)");
        run(s, "EXPUNGE");
        run(s, "DELETE Archives");
        run(s, "CREATE Archives");
        run(s, "LOGOUT");
    }
    const auto result = vanished::imap_vanished_since_blocking(
        {user, password,
         {{"INBOX", *inbox.uidvalidity, *inbox.highestmodseq}, {"Archives", *archives.uidvalidity, *archives.highestmodseq},
          {"Absent", 1, 1}}});
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_FALSE(result.unsupported);
    ASSERT_EQ(result.folders.size(), 3u);
    EXPECT_TRUE(result.folders[0].ok);
    EXPECT_EQ(result.folders[0].uidvalidity, *inbox.uidvalidity);
    EXPECT_EQ(result.folders[0].vanished_uids, (std::vector<uint32_t>{1, 2}));
    // The returned highestmodseq lies past the cursor, after the expunge.
    EXPECT_GT(result.folders[0].highestmodseq.value_or(0), *inbox.highestmodseq);
    // Archives fails because its uidvalidity changed. The result carries the new value, which
    // equals a fresh status.
    EXPECT_FALSE(result.folders[1].ok);
    EXPECT_NE(result.folders[1].uidvalidity, *archives.uidvalidity);
    EXPECT_EQ(result.folders[1].uidvalidity, folder_status("Archives").uidvalidity);
    // The folder that does not exist fails and reports no highestmodseq.
    EXPECT_FALSE(result.folders[2].ok);
    EXPECT_FALSE(result.folders[2].highestmodseq);

    const auto listed = search::imap_search_all_uids_blocking({user, password, "INBOX"});
    // UIDs are listed as strings, and only 3 remains after the expunge.
    EXPECT_EQ(search::to_json(listed).dump(),
              R"({"ok":true,"uidvalidity":)" + std::to_string(*inbox.uidvalidity) + R"(,"uids":["3"]})");
    const auto empty = search::imap_search_all_uids_blocking({user, password, "Archives"});
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.uids.empty());
    const auto missing = search::imap_search_all_uids_blocking({user, password, "Absent"});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error.value_or("").rfind("SELECT Absent: No Response: ", 0), 0u) << missing.error.value_or("");
}

TEST_F(DovecotMailbox, MarksAreConfirmedSeenByAnotherClientAndChangesComeBack) {
    const auto before = folder_status("INBOX");
    ASSERT_TRUE(before.ok && before.highestmodseq);
    // unread passes the uidvalidity from the first status, while flagged passes none.
    auto unread = [&](uint32_t uid, bool is_unread) {
        return to_json(flags::imap_set_unread_blocking({user, password, "INBOX", uid, is_unread, before.uidvalidity})).dump();
    };
    auto flagged = [&](uint32_t uid, bool on) {
        return to_json(flags::imap_set_flagged_blocking({user, password, "INBOX", uid, on, std::nullopt})).dump();
    };
    // Message 1 is unseen, so marking it read changes a flag, and the server's FETCH confirms the
    // change.
    EXPECT_EQ(unread(1, false), R"({"ok":true})");
    // Dovecot answers a STORE that changes nothing without any FETCH: nothing confirms it.
    EXPECT_EQ(unread(2, true),
              R"j({"ok":false,"error":"STALE_UID: flags non confirmés pour 1/1 UID(s) de INBOX (à relocaliser)"})j");
    EXPECT_EQ(flagged(2, true), R"({"ok":true})");
    // A second session checks the flags from outside.
    imap::Session s = other();
    run(s, "SELECT INBOX");
    EXPECT_NE(flags_of(s, 1).find("\\Seen"), std::string::npos);
    EXPECT_NE(flags_of(s, 2).find("\\Flagged"), std::string::npos);
    EXPECT_EQ(flagged(2, false), R"({"ok":true})");
    EXPECT_EQ(unread(1, true), R"({"ok":true})");
    EXPECT_EQ(flags_of(s, 2).find("\\Flagged"), std::string::npos);
    EXPECT_EQ(flags_of(s, 1).find("\\Seen"), std::string::npos);
    // A uid that does not exist gets the same STALE_UID error, because no FETCH confirms it.
    EXPECT_EQ(unread(99, true), R"j({"ok":false,"error":"STALE_UID: flags non confirmés pour 1/1 UID(s) de INBOX (à relocaliser)"})j");

    // A new cursor taken after the marks, so only the next change is seen.
    const auto middle = folder_status("INBOX");
    run(s, "UID STORE 3 +FLAGS (\\Flagged \\Seen)");
    const auto changes = flags::imap_fetch_flag_changes_blocking({user, password, "INBOX", *middle.highestmodseq});
    ASSERT_TRUE(changes.ok) << changes.error.value_or("");
    // Exactly one change is reported, for uid 3.
    EXPECT_EQ(changes.changes, (std::vector<flags::FlagChange>{{3, false, true}}));
    const auto since_start = flags::imap_fetch_flag_changes_blocking({user, password, "INBOX", *before.highestmodseq});
    // Since the first cursor, uids 1, 2 and 3 have all changed. Each comes back once, even though
    // 1 and 2 changed twice.
    EXPECT_EQ(since_start.changes.size(), 3u);
    const auto none = flags::imap_fetch_flag_changes_blocking({user, password, "INBOX", *folder_status("INBOX").highestmodseq});
    // A cursor taken now sees no changes.
    EXPECT_EQ(to_json(none).dump(), R"({"ok":true,"folder":"INBOX","changes":[]})");
}

TEST_F(DovecotMailbox, AMovedMessageIsFoundInItsNewFolderWithItsNewUid) {
    {
        imap::Session s = other();
        run(s, "SELECT INBOX");
        // Another client moves uid 1 to Archives, where it gets a new uid.
        run(s, "UID MOVE 1 Archives");
        run(s, "LOGOUT");
    }
    imap::Session session = other();
    const std::vector<std::string> folders{"INBOX", "Envoy&AOk-s", "Archives"};
    // The id is given with surrounding spaces and doubled angle brackets, and it is still found
    // while the folders are searched in order.
    auto found = move_delete::locate_message_id(session, folders, " <<m1@ac-test.fr>> ");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found.value());
    EXPECT_EQ(found.value()->folder, "Archives");
    {
        imap::Session s = other();
        run(s, "SELECT Archives");
        // The server's own search agrees on the uid.
        auto hits = s.uid_search("HEADER Message-ID \"<m1@ac-test.fr>\"");
        ASSERT_TRUE(hits);
        EXPECT_EQ(hits.value(), (std::set<uint32_t>{found.value()->uid}));
    }
    EXPECT_EQ(found.value()->uidvalidity, folder_status("Archives").uidvalidity);

    // The server's search finds "<m2@ac-test.fr.copie>" for "m2@ac-test.fr"; its envelope says no.
    auto lookalike = move_delete::locate_message_id(session, {"Autres"}, "m2@ac-test.fr");
    ASSERT_TRUE(lookalike) << lookalike.error();
    // The result is ok but holds no location.
    EXPECT_FALSE(lookalike.value());
    // A folder that does not exist does not make the lookup fail. Autres holds only the lookalike,
    // so the hit is INBOX uid 2.
    auto elsewhere = move_delete::locate_message_id(session, {"Absent", "Autres", "INBOX"}, "<m2@ac-test.fr>");
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    ASSERT_TRUE(elsewhere.value());
    EXPECT_EQ(elsewhere.value()->folder, "INBOX");
    EXPECT_EQ(elsewhere.value()->uid, 2u);
}

// Counts the lines containing "Logged out" in the log file whose path the server reported when it
// became ready.
size_t logged_out(const DovecotServer& server) {
    std::ifstream in(server.process.ready().at("log").get<std::string>());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find("Logged out") != std::string::npos;
    return count;
}

// Dovecot writes its log from another process: wait (at most 30 s) until it has `count` lines.
bool wait_logged_out(const DovecotServer& server, size_t count) {
    // Polls 300 times, 100 ms apart.
    for (int i = 0; i < 300; ++i) {
        if (logged_out(server) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST_F(DovecotMailbox, FoldersAreListedCreatedAndRenamedInTheirWireForm) {
    // The listing must come in exactly this order.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"Archives", "Autres", "Envoy&AOk-s", "INBOX"}));
    auto create = [&](const std::string& path) { return folders::to_json(folders::create_folder_blocking({user, password, path})).dump(); };
    // encoded_to appears only when the wire name differs from the given path: é is encoded, and &
    // becomes &-.
    EXPECT_EQ(create("Envoyés/2024"), R"({"ok":true,"encoded_to":"Envoy&AOk-s/2024"})");
    EXPECT_EQ(create("Projets"), R"({"ok":true})");
    EXPECT_EQ(create("A&B"), R"({"ok":true,"encoded_to":"A&-B"})");
    // The logouts are counted first, so the wait below sees only the one after the refused create.
    const size_t before = logged_out(server);
    const auto refused = folders::create_folder_blocking({user, password, "Projets"});
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.encoded_to);
    EXPECT_EQ(refused.error.value_or("").rfind("CREATE: No Response: [ALREADYEXISTS] Mailbox already exists", 0), 0u)
        << refused.error.value_or("");
    EXPECT_TRUE(wait_logged_out(server, before + 1)) << "the refused create logged out";
    // Renaming the parent also carries its child 2024, as the next listing shows.
    EXPECT_EQ(folders::to_json(folders::rename_folder_blocking({user, password, "Envoy&AOk-s", "Archivés"})).dump(),
              R"({"ok":true,"encoded_to":"Archiv&AOk-s"})");
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"A&-B", "Archiv&AOk-s", "Archiv&AOk-s/2024", "Archives", "Autres",
                                                        "INBOX", "Projets"}));
    const auto listed = folders::list_folders_blocking({user, password});
    for (const auto& f : listed.folders)
        if (f.name == "Archiv&AOk-s") {
            EXPECT_EQ(f.display_name, "Archivés");
            EXPECT_TRUE(f.has_children);
            EXPECT_EQ(f.delimiter, "/");
        }
    // A wrong password fails the listing with an error that begins with AUTH_FAILED.
    const auto wrong = folders::list_folders_blocking({user, "faux"});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error.value_or("").rfind("AUTH_FAILED", 0), 0u);
}

TEST_F(DovecotMailbox, DeletesRefuseProtectedPathsAndWalkSubtrees) {
    auto remove = [&](const std::string& path, std::optional<bool> recursive) {
        // A missing recursive flag counts as false.
        return to_json(folders::delete_folder_blocking({user, password, path, recursive.value_or(false)})).dump();
    };
    // INBOX in any case, an empty path, a blank path and a path with a tab all get the same
    // refusal.
    for (const char* path : {"INBOX", "inbox", "", "   ", "a\tb"})
        EXPECT_EQ(remove(path, true), R"({"ok":false,"error":"DELETE: Dossier protégé ou chemin IMAP invalide"})") << path;
    EXPECT_EQ(remove("Absent", true),
              R"({"ok":false,"error":"DELETE: Dossier absent du LIST : aucune suppression effectuée"})");
    {
        imap::Session s = other();
        // Another client builds a tree under A and a child under INBOX.
        for (const char* name : {"A", "A/B", "A/B/C", "A/D", "INBOX/Old"}) run(s, std::string("CREATE \"") + name + "\"");
        run(s, "LOGOUT");
    }
    // A has children, so a delete that is not recursive is refused.
    EXPECT_EQ(remove("A", std::nullopt),
              R"({"ok":false,"error":"DELETE: Le dossier contient des sous-dossiers : confirmation récursive nécessaire"})");
    EXPECT_EQ(remove("A", true), R"({"ok":true})");
    // INBOX/Old has no children, so a plain delete works even though it sits under INBOX.
    EXPECT_EQ(remove("INBOX/Old", false), R"({"ok":true})");
    // Only the four planted folders remain.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"Archives", "Autres", "Envoy&AOk-s", "INBOX"}));
}

}  // namespace
}  // namespace vantrel::imap_client
