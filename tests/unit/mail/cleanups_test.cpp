// The purge of a stale generation, the expunge prune and the vanished delete on one fixture:
// which rows each takes out and which local work protects, their guards that answer 0
// without a database, the dry run, and what a deleted mail takes with it.
#include <gtest/gtest.h>

#include <map>

#include "unit/mail/store_fixture.hpp"

using namespace vantrel;
using namespace vantrel::mail_store_test;

namespace {

struct Planted {
    std::string name;
    Json columns;
    const char* queued;  // status of a queued move for the row, "" for none
    bool purged, pruned, vanished;
};

// Purge with current UIDVALIDITY 8; prune of generation 7 with the server holding "1" and "7";
// vanished of generation 7 for "3".."7" (and "3" twice, and "99" that no row holds).
const std::vector<Planted>& planted() {
    static const std::vector<Planted> rows = {
        {"held by the server", {{"origin_uid", "1"}}, "", true, false, false},
        {"gone", {{"origin_uid", "3"}}, "", true, true, true},
        {"operation done", {{"origin_uid", "4"}}, "done", false, false, false},
        {"operation failed", {{"origin_uid", "5"}}, "error", false, false, false},
        {"moved locally", {{"origin_uid", "6"}, {"folder", "Classement"}}, "", false, false, false},
        {"school view without prefix", {{"origin_uid", "3"}, {"folder", "__ECOLE__/INBOX"}}, "", false, false, false},
        {"other login case", {{"origin_uid", "3"}, {"origin_account_email", "Directeur@ecole.fr"}}, "", false, false, false},
        {"other server folder", {{"origin_uid", "3"}, {"origin_mailbox", "Sent"}, {"folder", "Sent"}}, "", false, false,
         false},
        {"no UIDVALIDITY", {{"origin_uid", "3"}, {"origin_uidvalidity", nullptr}}, "", false, false, false},
        {"zero-padded UID", {{"origin_uid", "007"}}, "", true, true, false},
        {"older generation", {{"origin_uid", "3"}, {"origin_uidvalidity", 6}}, "", true, false, false},
        {"current generation", {{"origin_uid", "3"}, {"origin_uidvalidity", 8}}, "", false, false, false},
        {"not synchronised", {{"origin_uid", "3"}, {"provider", "local"}}, "", false, false, false},
    };
    return rows;
}

// The fixture in the school's database; answers the id of each row by name.
std::map<std::string, int64_t> plant(db::Connection& conn) {
    std::map<std::string, int64_t> ids;
    int n = 0;
    for (const auto& p : planted()) {
        Json columns = p.columns;
        columns["origin_message_id"] = "<p" + std::to_string(++n) + "@x>";
        const int64_t id = add_mail(conn, columns);
        ids[p.name] = id;
        if (*p.queued)
            sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" +
                          std::to_string(id) + ", 'move', '{\"target_mailbox\":\"X\"}', '" + p.queued + "')");
    }
    return ids;
}

Json base(const Json& extra) {
    Json args = {{"accountEmail", kAccount}, {"folder", "INBOX"}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return args;
}

struct Run {
    const char* command;
    Json args;
    bool Planted::*deletes;
};

const Run kRuns[] = {
    {"bulk_purge_stale_uidvalidity", base({{"currentUidvalidity", 8}}), &Planted::purged},
    {"bulk_prune_expunged", base({{"uidvalidity", 7}, {"serverUids", {"1", "7"}}, {"dryRun", false}}), &Planted::pruned},
    {"bulk_delete_vanished", base({{"uidvalidity", 7}, {"vanishedUids", {"3", "4", "5", "6", "7", "3", "99"}}}),
     &Planted::vanished},
};

}  // namespace

TEST(MailCleanups, EachDeletesItsGhostsAndNothingThatCarriesLocalWork) {
    for (const auto& run : kRuns) {
        SCOPED_TRACE(run.command);
        School s;
        auto conn = s.open();
        const auto ids = plant(conn);
        int64_t expected = 0;
        for (const auto& p : planted()) expected += p.*run.deletes;
        auto a = call(run.command, run.args);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value, OrderedJson(expected)) << "a bare number";
        for (const auto& p : planted())
            EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails WHERE internal_id = " + std::to_string(ids.at(p.name))),
                      p.*run.deletes ? 0 : 1)
                << p.name;
        // Again: nothing is left to do.
        a = call(run.command, run.args);
        EXPECT_EQ(a.value, OrderedJson(0));
    }
}

TEST(MailCleanups, WithTheSchoolPrefixRowsShownUnderItAreInTheirServerFolder) {
    for (const auto& run : kRuns) {
        SCOPED_TRACE(run.command);
        School s;
        auto conn = s.open();
        const auto ids = plant(conn);
        Json args = run.args;
        args["viewFolderPrefix"] = "__ECOLE__/";
        ASSERT_TRUE(call(run.command, args).ok);
        const bool deleted = planted()[1].*run.deletes;  // the school row is one of the "gone" kind
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails WHERE internal_id = " +
                                  std::to_string(ids.at("school view without prefix"))),
                  deleted ? 0 : 1);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails WHERE internal_id = " + std::to_string(ids.at("moved locally"))), 1);
        args["viewFolderPrefix"] = "a/b";
        auto refused = call(run.command, args);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, "view_folder_prefix invalide (nom simple sans '/' attendu) : \"a/b\"");
    }
}

// Nothing to compare against answers 0 before any database is looked for: an empty list (an
// empty server answer must never empty the folder) and a UIDVALIDITY of 0, which is no
// generation (as written, a purge with 0 would delete every unprotected row of the folder).
TEST(MailCleanups, EmptyListsAndUidvalidityZeroAnswerZeroWithoutADatabase) {
    const std::pair<const char*, Json> guarded[] = {
        {"bulk_prune_expunged", base({{"uidvalidity", 7}, {"serverUids", Json::array()}, {"dryRun", false}})},
        {"bulk_prune_expunged", base({{"uidvalidity", 7}, {"serverUids", Json::array()}, {"dryRun", true}})},
        {"bulk_delete_vanished", base({{"uidvalidity", 7}, {"vanishedUids", Json::array()}})},
        {"bulk_purge_stale_uidvalidity", base({{"currentUidvalidity", 0}})},
        {"bulk_prune_expunged", base({{"uidvalidity", 0}, {"serverUids", {"1"}}, {"dryRun", false}})},
        {"bulk_delete_vanished", base({{"uidvalidity", 0}, {"vanishedUids", {"1"}}})},
    };
    {
        test_support::TempHome bare;  // not even a registry of spaces
        commands::install();
        for (const auto& [command, args] : guarded) {
            auto a = call(command, args);
            ASSERT_TRUE(a.ok) << command << " " << a.error;
            EXPECT_EQ(a.value, OrderedJson(0)) << command;
        }
    }
    School s;
    auto conn = s.open();
    plant(conn);
    const int64_t before = count(conn, "SELECT COUNT(*) FROM mails");
    for (const auto& [command, args] : guarded) EXPECT_EQ(call(command, args).value, OrderedJson(0)) << command;
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails"), before);
}

// The dry run counts what the prune would delete and changes nothing; it never takes the
// database's write lock, so a writer holding it does not stop it.
TEST(MailCleanups, ADryRunAnswersTheRealCountAndWritesNothing) {
    School s;
    auto conn = s.open();
    plant(conn);
    sql(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    const std::string before = test_support::read_file(s.db);
    Json args = kRuns[1].args;
    args["dryRun"] = true;
    auto writer = s.open();
    sql(writer, "BEGIN IMMEDIATE");
    auto dry = call("bulk_prune_expunged", args);
    sql(writer, "ROLLBACK");
    ASSERT_TRUE(dry.ok) << dry.error;
    EXPECT_EQ(dry.value, OrderedJson(2));
    sql(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(test_support::read_file(s.db), before);
    EXPECT_EQ(call("bulk_prune_expunged", kRuns[1].args).value, OrderedJson(2));
}

TEST(MailCleanups, ADeletedMailTakesItsAttachmentsAndUnlinksItsTasks) {
    School s;
    auto conn = s.open();
    const int64_t gone = add_mail(conn, {{"origin_uid", "3"}, {"origin_message_id", "<g@x>"}});
    const int64_t kept = add_mail(conn, {{"origin_uid", "1"}, {"origin_message_id", "<k@x>"}});
    for (int64_t id : {gone, kept}) {
        sql(conn, "INSERT INTO attachments (mail_id, filename, storage_path) VALUES (" + std::to_string(id) + ", 'a.pdf', 'p')");
        sql(conn, "INSERT INTO tasks (title, linked_mail_id) VALUES ('t', " + std::to_string(id) + ")");
    }
    auto a = call("bulk_delete_vanished", kRuns[2].args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, OrderedJson(1));
    EXPECT_EQ(rows(conn, "SELECT mail_id FROM attachments"), std::vector<std::string>({std::to_string(kept)}));
    EXPECT_EQ(rows(conn, "SELECT linked_mail_id FROM tasks ORDER BY id"),
              std::vector<std::string>({"∅", std::to_string(kept)}));
}
