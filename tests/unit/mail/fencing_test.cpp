// The fence of every writing command of the mail store: the database address the interface
// sent must be the active space's registered database, and a stamp of its incarnation must
// still be good when the command commits; otherwise nothing is written.
#include <gtest/gtest.h>

#include "mail/sync_bulk/insert.hpp"
#include "mail/sync_bulk/store_db.hpp"
#include "support/appel_pin.hpp"
#include "unit/mail/store_fixture.hpp"

using namespace vantrel;
using namespace vantrel::mail_store_test;

namespace {

// One call of each writing command that would change the planted rows.
std::vector<std::pair<std::string, Json>> writing_calls(const School& s) {
    const Json envelope = {{"uid", 2},        {"uidvalidity", 7},          {"message_id", "<f@x>"}, {"folder", "INBOX"},
                           {"to_json", "[]"}, {"received_at", "2025-01-06"}, {"headers_json", "{}"},  {"is_unread", false},
                           {"flagged", true}};
    const Json anchor = {{"provider", "zimbra"}, {"account", kAccount},       {"mailbox", "INBOX"},
                         {"uid", "1"},           {"uidvalidity", 7},          {"identity", "<f@x>"},
                         {"messageId", "<f@x>"}};
    return {
        {"bulk_sync_mails", {{"accountEmail", kAccount}, {"mails", Json::array({envelope})}}},
        {"bulk_apply_flag_changes",
         {{"accountEmail", kAccount}, {"folder", "INBOX"}, {"changes", Json::array({{{"uid", 1}, {"is_unread", false}, {"flagged", true}}})}}},
        {"bulk_purge_stale_uidvalidity", {{"accountEmail", kAccount}, {"folder", "INBOX"}, {"currentUidvalidity", 8}}},
        {"bulk_prune_expunged",
         {{"accountEmail", kAccount}, {"folder", "INBOX"}, {"uidvalidity", 7}, {"serverUids", {"9"}}, {"dryRun", false}}},
        {"bulk_delete_vanished", {{"accountEmail", kAccount}, {"folder", "INBOX"}, {"uidvalidity", 7}, {"vanishedUids", {"1"}}}},
        {"bulk_dedup_stale_mail_duplicates", Json::object()},
        {"bulk_move_mails", {{"ids", {1}}, {"targetFolder", "Archives"}, {"setTrashPrev", false}}},
        {"bulk_restore_mails", {{"items", Json::array({{{"id", 1}, {"prev_folder", "Archives"}}})}}},
        {"bulk_mark", {{"ids", {1}}, {"isUnread", false}}},
        {"imap_commit_read_relocation",
         {{"opts", {{"dbUri", s.address()}, {"internalId", 1}, {"anchor", anchor}, {"expectedView", "INBOX"},
                    {"folder", "Archives"}, {"uid", 5}, {"uidvalidity", 7}}}}},
    };
}

// The same row (id 1) and a duplicate of it in both schools.
void plant(const fs::path& file) {
    auto conn = test_support::open_plain(file);
    add_mail(conn, {{"origin_message_id", "<f@x>"}, {"is_unread", 1}});
    add_mail(conn, {{"origin_message_id", "<f@x>"}, {"origin_uid", "0"}, {"identity_key", "k2"}});
}

std::vector<std::string> state_of(const fs::path& file) {
    auto conn = test_support::open_plain(file);
    auto out = rows(conn, "SELECT internal_id, folder, origin_mailbox, origin_uid, is_unread, flagged FROM mails ORDER BY 1");
    for (auto& r : rows(conn, "SELECT mail_internal_id, action FROM imap_outbox")) out.push_back("outbox " + r);
    return out;
}

}  // namespace

TEST(MailStoreFence, AnotherSchoolsAddressWritesNothing) {
    School s;
    plant(s.db);
    plant(s.other_db);
    const auto before = state_of(s.db), other_before = state_of(s.other_db);
    for (auto [command, args] : writing_calls(s)) {
        args["expectedDbPath"] = s.other_address();
        auto a = call(command, args);
        ASSERT_FALSE(a.ok) << command;
        EXPECT_EQ(a.error, "database_scope_changed") << command;
    }
    EXPECT_EQ(state_of(s.db), before);
    EXPECT_EQ(state_of(s.other_db), other_before);

    // The address of the active school: each goes through.
    for (auto [command, args] : writing_calls(s)) {
        args["expectedDbPath"] = s.address();
        auto a = call(command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.error;
    }
    EXPECT_NE(state_of(s.db), before);
    EXPECT_EQ(state_of(s.other_db), other_before);
}

TEST(MailStoreFence, AnAddressWithoutItsFileIsMissingAndNothingIsCreated) {
    School s(false);
    auto a = call("bulk_sync_mails", {{"accountEmail", kAccount}, {"mails", Json::array()}, {"expectedDbPath", s.address()}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, "database_missing");
    EXPECT_FALSE(fs::exists(s.db));
}

TEST(MailStoreFence, AStampTakenBeforeASpaceSwitchIsRefused) {
    School s;
    plant(s.db);
    auto stamp = test_support::ready_stamp(s.app);
    ASSERT_TRUE(stamp.ok()) << stamp.error();
    const Json incarnation = stamp.value();
    // A good stamp is pinned for the call and let go after it.
    auto fine = call("bulk_mark", {{"ids", {1}}, {"isUnread", true}, {"incarnation", incarnation},
                                   {"expectedDbPath", s.address()}});
    ASSERT_TRUE(fine.ok) << fine.error;

    ASSERT_TRUE(test_support::invoke("spaces_switch", {{"id", "b"}}).ok());
    ASSERT_TRUE(test_support::invoke("spaces_switch", {{"id", "a"}}).ok());
    const auto before = state_of(s.db);
    for (auto [command, args] : writing_calls(s)) {
        args["incarnation"] = incarnation;
        args["expectedDbPath"] = s.address();
        auto a = call(command, args);
        ASSERT_FALSE(a.ok) << command;
        EXPECT_EQ(a.error, "appel_scope_changed") << command;
        args.erase("expectedDbPath");  // the stamp alone is pinned against the active database
        EXPECT_EQ(call(command, args).error, "appel_scope_changed") << command;
    }
    EXPECT_EQ(state_of(s.db), before);
}

// The pin is checked again just before COMMIT: a registry that no longer names the pinned
// school (changed outside this process, which no lease can keep out) rolls the batch back.
TEST(MailStoreFence, ARevalidationFailureRollsTheBatchBack) {
    School s;
    plant(s.db);
    const auto before = state_of(s.db);
    auto stamp = test_support::ready_stamp(s.app);
    ASSERT_TRUE(stamp.ok()) << stamp.error();
    auto db = sync_bulk::StoreDb::open({s.address(), stamp.value()});
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(spaces::save_registry(s.app, spaces::Registry{1,
                                                              "b",
                                                              {{"a", "A", "spaces/a", "t", std::nullopt, std::nullopt},
                                                               {"b", "B", "spaces/b", "t", std::nullopt, std::nullopt}}}));
    sync_bulk::FetchedMailLite mail;
    mail.uid = 3;
    mail.uidvalidity = 7;
    mail.folder = "INBOX";
    mail.to_json = mail.cc_json = "[]";
    mail.received_at = "2025-01-06T08:00:00Z";
    mail.headers_json = "{}";
    auto synced = sync_bulk::sync_mails_with_conn(db.value(), kAccount, {mail}, "todo", std::nullopt);
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(synced.error(), "appel_scope_changed");
    EXPECT_EQ(state_of(s.db), before);
}
