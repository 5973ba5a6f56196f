// bulk_move_mails, bulk_restore_mails and bulk_mark: the local change and the server
// operation queued with it, the boxes a move may not cross, and the answers.
#include <gtest/gtest.h>

#include "spaces/db_path.hpp"
#include "unit/mail/store_fixture.hpp"

using namespace vantrel;
using namespace vantrel::mail_store_test;

namespace {

// Joins ids with commas for an SQL IN list: {3, 7} gives "3,7" and an empty list gives "".
std::string ids_list(std::initializer_list<int64_t> ids) {
    std::string out;
    for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// Returns every outbox row in insertion order. quote() makes a NULL error read as NULL and keeps
// it distinct from any text value.
std::vector<std::string> outbox(db::Connection& conn) {
    return rows(conn, "SELECT mail_internal_id, action, payload, status, retry_count, quote(error_message) FROM "
                      "imap_outbox ORDER BY id");
}

}  // namespace

// Only a bare home exists, with no School. Answers that have nothing to do must not need a
// database.
TEST(MailBulk, NothingToDoAnswersAtOnceWithoutASpace) {
    test_support::TempHome bare;
    commands::install();
    // Ids 0 and -4 are not positive, so nothing moves. The folder is echoed back as given, spaces
    // included.
    auto move = call("bulk_move_mails", {{"ids", {0, -4}}, {"targetFolder", " Corbeille "}, {"setTrashPrev", true}});
    ASSERT_TRUE(move.ok) << move.error;
    EXPECT_EQ(move.value.dump(), R"({"ok":true,"count":0,"restore":[],"folder":" Corbeille "})");
    auto mark = call("bulk_mark", {{"ids", Json::array()}, {"isUnread", true}});
    ASSERT_TRUE(mark.ok) << mark.error;
    EXPECT_EQ(mark.value.dump(), R"({"ok":true,"count":0})");
    auto restore = call("bulk_restore_mails", {{"items", Json::array()}});
    ASSERT_TRUE(restore.ok) << restore.error;
    EXPECT_EQ(restore.value.dump(), R"({"ok":true,"count":0})");
    // Items whose ids are not positive are skipped inside the transaction: the database is opened.
    restore = call("bulk_restore_mails", {{"items", Json::array({{{"id", 0}, {"prev_folder", "INBOX"}}})}});
    ASSERT_TRUE(restore.ok) << restore.error;
    EXPECT_EQ(restore.value["count"], 0);
    // The id-0 restore above opened the database, which created its file at the resolved path.
    auto file = sync_bulk::resolve_db_path();
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_TRUE(fs::exists(file.value()));
}

TEST(MailBulk, AMoveNeverCrossesBoxesAndRefusesTheWholeBatch) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    } cases[] = {
        {"__ECOLE__/INBOX", "__ECOLE__/Archives", true}, {"INBOX", "Archives/2024", true},
        {"__ECOLE__/INBOX", "Archives", false},          {"INBOX", "__ECOLE__/INBOX", false},
        {"__AUTRE__/INBOX", "__ECOLE__/INBOX", false},   {"__ECOLE__", "INBOX", true},
        {"____/x", "INBOX", true},                        {"___/x", "Corbeille", true},
        {"_____/x", "INBOX", false},
    };
    // As the cases show, a folder lies in a named box only when it starts with "__", then a
    // non-empty name, then "__/". So "_____/x" is in one, while "____/x", "___/x" and a bare
    // "__ECOLE__" stay with the main account. Two differently named boxes are kept as far apart as
    // a box and the main account.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " → " + c.to);
        School s;
        auto conn = s.open();
        // A mail of the target's own box goes first in the batch; it moves only with the other.
        const bool school_target = std::string(c.to).starts_with("__ECOLE__/");
        const int64_t companion = add_mail(conn, {{"origin_uid", "1"}, {"folder", school_target ? "__ECOLE__/Divers" : "Divers"}});
        const int64_t mail = add_mail(conn, {{"origin_uid", "2"}, {"folder", c.from}});
        auto a = call("bulk_move_mails", {{"ids", {companion, mail}}, {"targetFolder", c.to}, {"setTrashPrev", false}});
        if (c.allowed) {
            ASSERT_TRUE(a.ok) << a.error;
            EXPECT_EQ(a.value["count"], 2);
            // Both mails reach the target, so it is the only folder left.
            EXPECT_EQ(rows(conn, "SELECT DISTINCT folder FROM mails"), std::vector<std::string>({c.to}));
        } else {
            ASSERT_FALSE(a.ok);
            // The error names the second mail, the one whose box differs from the target's.
            EXPECT_EQ(a.error, "Déplacement impossible entre deux boîtes : le mail " + std::to_string(mail) +
                                   " est dans « " + c.from + " », la destination « " + c.to +
                                   " » appartient à l'autre compte.");
            // A refusal writes nothing: there are no outbox rows and both folders are unchanged.
            EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM imap_outbox"), 0);
            EXPECT_EQ(rows(conn, "SELECT folder FROM mails ORDER BY internal_id"),
                      std::vector<std::string>({school_target ? "__ECOLE__/Divers" : "Divers", c.from}));
        }
    }
}

TEST(MailBulk, MovesLeaveOneLiveMoveAndTheRestoreListPutsEverythingBack) {
    School s;
    auto conn = s.open();
    const int64_t a = add_mail(conn, {{"origin_uid", "1"}, {"folder", "INBOX"}});
    // Mail b carries an old trash_prev_folder and, below, three outbox rows: a failed move, a done
    // move and a pending flag.
    const int64_t b = add_mail(conn, {{"origin_uid", "2"}, {"folder", "Projets \"2025\""}, {"trash_prev_folder", "X"}});
    const int64_t there = add_mail(conn, {{"origin_uid", "3"}, {"folder", "Corbeille"}});
    sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status, retry_count, error_message) VALUES "
              "(" + std::to_string(b) + ", 'move', '{}', 'error', 3, 'STALE_UID'), (" + std::to_string(b) +
              ", 'move', '{}', 'done', 0, NULL), (" + std::to_string(b) + ", 'flag', '{\"is_unread\":true}', 'pending', 0, NULL)");

    // The duplicate a counts once, and 999, which has no mail, does not count at all, which gives
    // 2.
    auto first = call("bulk_move_mails", {{"ids", {a, b, a, 999}}, {"targetFolder", "Archives"}, {"setTrashPrev", false}});
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value["count"], 2);
    EXPECT_EQ(rows(conn, "SELECT trash_prev_folder FROM mails WHERE internal_id = " + std::to_string(b)),
              std::vector<std::string>({"X"})) << "a plain move leaves the previous folder as it was";

    // Everything already in the target: nothing written.
    auto none = call("bulk_move_mails", {{"ids", {there}}, {"targetFolder", "Corbeille"}, {"setTrashPrev", true}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.value.dump(), R"({"ok":true,"count":0,"restore":[],"folder":"Corbeille"})");

    // there is already in Corbeille and is skipped. The other two record Archives, the folder they
    // leave, as trash_prev_folder.
    auto trash = call("bulk_move_mails", {{"ids", {b, a, there}}, {"targetFolder", "Corbeille"}, {"setTrashPrev", true}});
    ASSERT_TRUE(trash.ok) << trash.error;
    EXPECT_EQ(trash.value["count"], 2);
    EXPECT_EQ(trash.value["folder"], "Corbeille");
    EXPECT_EQ(rows(conn, "SELECT internal_id, folder, trash_prev_folder FROM mails WHERE internal_id IN (" +
                             ids_list({a, b}) + ") ORDER BY internal_id"),
              std::vector<std::string>({std::to_string(a) + "|Corbeille|Archives", std::to_string(b) + "|Corbeille|Archives"}));
    // The failed STALE_UID move of b no longer appears; only the new pending move stands beside
    // the done and flag rows.
    EXPECT_EQ(outbox(conn),
              std::vector<std::string>({std::to_string(b) + "|move|{}|done|0|NULL",
                                        std::to_string(b) + "|flag|{\"is_unread\":true}|pending|0|NULL",
                                        std::to_string(a) + "|move|{\"target_mailbox\":\"Corbeille\"}|pending|0|NULL",
                                        std::to_string(b) + "|move|{\"target_mailbox\":\"Corbeille\"}|pending|0|NULL"}))
        << "one live move per mail, towards its latest folder; done rows are not touched";

    // The trash reply's list, passed back, undoes the trash.
    Json items = Json::parse(trash.value["restore"].dump());
    // Mail 999 does not exist and id 0 is not positive, so neither counts in the reply.
    items.push_back({{"id", 999}, {"prev_folder", "INBOX"}});
    items.push_back({{"id", 0}, {"prev_folder", "INBOX"}});
    auto back = call("bulk_restore_mails", {{"items", items}});
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.value.dump(), R"({"ok":true,"count":2})");
    // Both mails return to Archives, and trash_prev_folder is cleared to NULL.
    EXPECT_EQ(rows(conn, "SELECT folder, quote(trash_prev_folder) FROM mails WHERE internal_id IN (" + ids_list({a, b}) +
                             ") ORDER BY internal_id"),
              std::vector<std::string>({"Archives|NULL", "Archives|NULL"}));
    // Each mail's one pending move now targets Archives.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM imap_outbox WHERE action = 'move' AND status = 'pending' AND payload = "
                          "'{\"target_mailbox\":\"Archives\"}'"),
              2);

    // A blank previous folder goes back to INBOX; a previous folder is used as given.
    back = call("bulk_restore_mails", {{"items", {{{"id", a}, {"prev_folder", "  "}}, {b, " Projets "}}}});
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(rows(conn, "SELECT folder FROM mails WHERE internal_id IN (" + ids_list({a, b}) + ") ORDER BY internal_id"),
              std::vector<std::string>({"INBOX", " Projets "}));
    // Even after two restores, each mail still has only one live move.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM imap_outbox WHERE action = 'move' AND status IN ('pending','error')"), 2);
}

TEST(MailBulk, ReadMarksCancelReviveAndQueue) {
    School s;
    auto conn = s.open();
    // Mail a starts as read.
    const int64_t a = add_mail(conn, {{"origin_uid", "1"}, {"is_unread", 0}});
    const int64_t b = add_mail(conn, {{"origin_uid", "2"}});
    const int64_t failed = add_mail(conn, {{"origin_uid", "3"}});
    sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status, retry_count, error_message) VALUES (" +
                  std::to_string(failed) + ", 'flag', '{\"is_unread\":true}', 'error', 4, 'NO [SERVERBUG]')");
    // Calls bulk_mark and returns the count it reports.
    auto mark = [&](std::initializer_list<int64_t> ids, bool unread) {
        auto r = call("bulk_mark", {{"ids", Json(std::vector<int64_t>(ids))}, {"isUnread", unread}});
        EXPECT_TRUE(r.ok) << r.error;
        return r.value["count"].get<int64_t>();
    };
    // Unread, then read again: nothing is left to tell the server.
    EXPECT_EQ(mark({a}, true), 1);
    // Both calls count 1, and the second cancels the unread operation queued by the first instead
    // of adding to it.
    EXPECT_EQ(mark({a}, false), 1);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM imap_outbox WHERE mail_internal_id = " + std::to_string(a)), 0);
    // Unread twice: one operation.
    EXPECT_EQ(mark({b, b}, true), 2);
    // The count includes the duplicate id, yet a single pending row holds the value.
    EXPECT_EQ(rows(conn, "SELECT payload, status FROM imap_outbox WHERE mail_internal_id = " + std::to_string(b)),
              std::vector<std::string>({"{\"is_unread\":true}|pending"}));
    // A failed one is revived with the new value instead of a second one being added.
    EXPECT_EQ(mark({failed}, false), 1);
    // The revived row starts over, with retry_count 0 and the error cleared.
    EXPECT_EQ(rows(conn, "SELECT payload, status, retry_count, quote(error_message) FROM imap_outbox WHERE "
                         "mail_internal_id = " + std::to_string(failed)),
              std::vector<std::string>({"{\"is_unread\":false}|pending|0|NULL"}));
    // An id without a mail is still queued and counted; ids not positive are dropped.
    EXPECT_EQ(mark({4242, 0, -1}, true), 1);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM imap_outbox WHERE mail_internal_id = 4242"), 1);
    // Only existing mails change in the mails table. 4242 gets no row, and a is read again after
    // its two marks.
    EXPECT_EQ(rows(conn, "SELECT internal_id, is_unread FROM mails ORDER BY internal_id"),
              std::vector<std::string>({std::to_string(a) + "|0", std::to_string(b) + "|1", std::to_string(failed) + "|0"}));
}
