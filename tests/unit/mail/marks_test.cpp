// The server's marks against the user's queued ones, the same rule in bulk_sync_mails and
// bulk_apply_flag_changes: a flag change still waiting for the server ('pending' or 'error')
// keeps the local marks and is not counted; a delivered one, or only a move or a delete
// queued, lets the server's marks in.
#include <gtest/gtest.h>

#include "unit/mail/store_fixture.hpp"

using namespace vantrel;
using namespace vantrel::mail_store_test;

namespace {

// The server now says: read and flagged.
Answer server_marks(const std::string& command, const std::string& uid, const std::string& folder = "INBOX") {
    // The sync form sends a whole mail, UID validity 7 and the same Message-ID as the local row;
    // the other form sends only a flag change for the UID.
    if (command == "bulk_sync_mails")
        return call(command, {{"accountEmail", kAccount},
                              {"mails",
                               {{{"uid", std::stoul(uid)}, {"uidvalidity", 7}, {"message_id", "<m" + uid + "@x>"},
                                 {"folder", folder}, {"to_json", "[]"}, {"received_at", "2025-01-06T08:00:00Z"},
                                 {"headers_json", "{}"}, {"is_unread", false}, {"flagged", true}}}}});
    return call(command, {{"accountEmail", kAccount},
                          {"folder", folder},
                          {"changes", {{{"uid", std::stoul(uid)}, {"is_unread", false}, {"flagged", true}}}}});
}

// The two commands report their count under different keys.
uint64_t counted(const std::string& command, const Answer& a) {
    return a.value[command == "bulk_sync_mails" ? "flags_updated" : "updated"].get<uint64_t>();
}

}  // namespace

TEST(ServerMarks, AQueuedFlagChangeKeepsTheLocalMarksInBothCommands) {
    struct Case {
        const char* queued;  // action/status of the one imap_outbox row, "" for none
        bool follows_server;
    } cases[] = {{"", true},           {"flag/pending", false}, {"flag/error", false}, {"flag/done", true},
                 {"move/pending", true}, {"delete/pending", true}, {"favorite/pending", true}};
    // Each command gets a fresh School, so the rows and queue of one loop do not reach the other.
    for (const std::string command : {"bulk_sync_mails", "bulk_apply_flag_changes"}) {
        School s;
        auto conn = s.open();
        // Every case gets its own UID and Message-ID, so each mail has at most the one queued row
        // of its case.
        uint32_t uid = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(command + " " + c.queued);
            const std::string u = std::to_string(++uid);
            // The local marks are the opposite of the server's: "0|1" shows the server's marks
            // were written, "1|0" that the local ones were kept.
            const int64_t id = add_mail(conn, {{"origin_uid", u}, {"origin_message_id", "<m" + u + "@x>"},
                                               {"is_unread", 1}, {"flagged", 0}});
            const std::string queued = c.queued;
            if (!queued.empty()) {
                const auto slash = queued.find('/');
                // The action and status are the two halves of the case text around its slash.
                sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" +
                              std::to_string(id) + ", '" + queued.substr(0, slash) + "', '{}', '" +
                              queued.substr(slash + 1) + "')");
            }
            auto a = server_marks(command, u);
            ASSERT_TRUE(a.ok) << a.error;
            EXPECT_EQ(counted(command, a), c.follows_server ? 1u : 0u);
            EXPECT_EQ(rows(conn, "SELECT is_unread, flagged FROM mails WHERE internal_id = " + std::to_string(id)),
                      std::vector<std::string>({c.follows_server ? "0|1" : "1|0"}));
        }
    }
}

TEST(FlagChanges, EmptyListsMatchingAndCounting) {
    {
        // Nothing to apply: answered without any space, let alone a database.
        test_support::TempHome bare;
        // With no School in this home there is no database, yet an empty change list is still
        // answered with zero updated.
        commands::install();
        auto a = call("bulk_apply_flag_changes", {{"accountEmail", kAccount}, {"folder", "INBOX"}, {"changes", Json::array()}});
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value.dump(), R"({"ok":true,"updated":0})");
    }
    School s;
    auto conn = s.open();
    // Two generations of one UID (the old one not purged yet), one moved locally: all written.
    const int64_t old_gen = add_mail(conn, {{"origin_uid", "9"}, {"origin_uidvalidity", 3}, {"is_unread", 0}});
    const int64_t current = add_mail(conn, {{"origin_uid", "9"}, {"folder", "Classement"}, {"is_unread", 0}});
    const int64_t other_uid = add_mail(conn, {{"origin_uid", "10"}, {"is_unread", 0}});
    // updated_at is put in the past on every row so the last column shows which rows were written.
    sql(conn, "UPDATE mails SET updated_at = '2000-01-01 00:00:00'");
    auto a = call("bulk_apply_flag_changes",
                  {{"accountEmail", kAccount},
                   {"folder", "INBOX"},
                   {"changes",
                    {{{"uid", 9}, {"is_unread", true}, {"flagged", true}},
                     {{"uid", 9}, {"is_unread", false}, {"flagged", false}, {"modseq", 77}},
                     {{"uid", 10}, {"is_unread", false}, {"flagged", false}},
                     {{"uid", 11}, {"is_unread", false}, {"flagged", false}}}}});
    ASSERT_TRUE(a.ok) << a.error;
    // The two changes to UID 9 each reach both of its rows (4), UID 10 is written though its marks
    // were already so (1), and UID 11 has no row; the later change to UID 9 is the one left.
    EXPECT_EQ(a.value["updated"], 5) << "twice two rows, and one row whose marks did not change";
    EXPECT_EQ(rows(conn, "SELECT internal_id, is_unread, flagged, updated_at <> '2000-01-01 00:00:00' FROM mails "
                         "ORDER BY internal_id"),
              std::vector<std::string>({std::to_string(old_gen) + "|0|0|1", std::to_string(current) + "|0|0|1",
                                        std::to_string(other_uid) + "|0|0|1"}));

    // A view folder is no server folder; another account or case matches nothing.
    for (const auto& [account, folder] : {std::pair{kAccount, "__ECOLE__/INBOX"}, std::pair{"Directeur@ecole.fr", "INBOX"},
                                          std::pair{kAccount, "inbox"}}) {
        a = call("bulk_apply_flag_changes", {{"accountEmail", account},
                                             {"folder", folder},
                                             {"changes", {{{"uid", 9}, {"is_unread", true}, {"flagged", true}}}}});
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value["updated"], 0) << account << " " << folder;
    }
    // A change without flagged is refused as a whole, with the field named in the error.
    a = call("bulk_apply_flag_changes",
             {{"accountEmail", kAccount}, {"folder", "INBOX"}, {"changes", {{{"uid", 9}, {"is_unread", true}}}}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, "invalid args `changes` for command `bulk_apply_flag_changes`: missing field `flagged`");
}
