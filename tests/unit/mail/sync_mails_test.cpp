// bulk_sync_mails on databases made by the interface's schema: what a batch inserts, what it
// refreshes on known rows and what it leaves alone, its answer, and what it refuses.
#include <gtest/gtest.h>

#include "unit/mail/store_fixture.hpp"

using namespace vantrel;
using namespace vantrel::mail_store_test;

namespace {

// Builds one envelope as bulk_sync_mails takes it: an INBOX message under UIDVALIDITY 7 with no
// Message-ID, one recipient, empty headers, unread and unflagged. Each member of `overrides` then
// replaces or adds a member, so envelope(42, {{"message_id", "<m1@x>"}}) differs from the default
// only in its Message-ID.
Json envelope(uint32_t uid, const Json& overrides = Json::object()) {
    // Only uid comes from the parameter. There is no cc_json member, and the tests expect a
    // missing Cc list to be stored as "[]". received_at equals add_mail's default date.
    Json e = {{"uid", uid},          {"uidvalidity", 7},           {"message_id", nullptr},
              {"folder", "INBOX"},  {"to_json", "[\"Léa <lea@x.fr>\"]"}, {"received_at", "2025-01-06T08:00:00Z"},
              {"headers_json", "{}"}, {"is_unread", true},          {"flagged", false},
              // Members the store does not read come along unchanged from the envelope commands.
              {"body_text", nullptr}, {"size_bytes", 1234}};
    // Overrides are assigned, never erased, so a null override keeps the member with a null value;
    // the cc_json null case relies on this, while the missing headers_json case erases the member
    // instead.
    for (const auto& [k, v] : overrides.items()) e[k] = v;
    return e;
}

// Sends the batch for kAccount; members of `extra` such as viewFolderPrefix or defaultState are
// added beside it and, being applied last, could also replace accountEmail or mails.
Answer sync(const Json& mails, const Json& extra = Json::object()) {
    Json args = {{"accountEmail", kAccount}, {"mails", mails}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return call("bulk_sync_mails", args);
}

}  // namespace

// The answer is compared as dumped text; because Answer keeps member order, this also fixes the
// order ok, flags_updated, new_count, new_mail_keys, fetched_uids_by_folder.
TEST(BulkSyncMails, AnEmptyBatchAnswersTheEmptyRecordInItsOrder) {
    // The final count in the ill-typed case expects a fresh School to hold no mail rows.
    School s;
    auto a = sync(Json::array());
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value.dump(), R"({"ok":true,"flags_updated":0,"new_count":0,"new_mail_keys":[],"fetched_uids_by_folder":{}})");
}

TEST(BulkSyncMails, OneMessageTwiceInABatchIsInsertedOnceAndBothUidsAreReported) {
    School s;
    // Both envelopes carry one Message-ID with UIDs 42 and 43. The expectations are one row keyed
    // by the first envelope ("INBOX|7|42" as folder|uidvalidity|uid), while both UIDs are reported
    // as strings under their folder.
    auto a = sync({envelope(42, {{"message_id", "<m1@x>"}}), envelope(43, {{"message_id", "<m1@x>"}})});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["new_count"], 1);
    EXPECT_EQ(a.value["new_mail_keys"], OrderedJson({"INBOX|7|42"}));
    EXPECT_EQ(a.value["fetched_uids_by_folder"].dump(), R"({"INBOX":{"uidvalidity":7,"uids":["42","43"]}})");
    auto conn = s.open();
    EXPECT_EQ(rows(conn, "SELECT origin_uid, identity_key, folder, state, cc_json, body_text FROM mails"),
              std::vector<std::string>({"42|<m1@x>|INBOX|todo|[]|∅"}));

    // Both envelopes meet the stored row against one snapshot: the last UID that differs wins.
    a = sync({envelope(44, {{"message_id", "<m1@x>"}}), envelope(45, {{"message_id", "<m1@x>"}})});
    // Against the stored UID 42, the second batch adds no row and leaves origin_uid at 45, the
    // later of the two differing UIDs.
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["new_count"], 0);
    EXPECT_EQ(rows(conn, "SELECT origin_uid FROM mails"), std::vector<std::string>({"45"}));
}

TEST(BulkSyncMails, TheViewPrefixPlacesNewRowsAndIsCheckedAfterTheDatabaseOpens) {
    School s;
    // Envelope 1 stays in INBOX and envelope 2 goes to Sent, each under the prefix.
    auto a = sync({envelope(1, {{"message_id", "<e@x>"}}), envelope(2, {{"folder", "Sent"}})},
                  {{"viewFolderPrefix", "__ECOLE__/"}});
    ASSERT_TRUE(a.ok) << a.error;
    // Keys and fetched UIDs use the unprefixed folder; only the stored folder column carries the
    // prefix, while origin_mailbox keeps the plain name.
    EXPECT_EQ(a.value["new_mail_keys"], OrderedJson({"INBOX|7|1", "Sent|7|2"}));
    EXPECT_EQ(a.value["fetched_uids_by_folder"].dump(),
              R"({"INBOX":{"uidvalidity":7,"uids":["1"]},"Sent":{"uidvalidity":7,"uids":["2"]}})");
    auto conn = s.open();
    EXPECT_EQ(rows(conn, "SELECT origin_mailbox, folder FROM mails ORDER BY origin_uid"),
              std::vector<std::string>({"INBOX|__ECOLE__/INBOX", "Sent|__ECOLE__/Sent"}));

    // Each of these holds a '/' where the check refuses one: a nested name, a bare slash, or a
    // trailing double slash after the accepted prefix.
    for (const std::string bad : {"a/b", "/", "__ECOLE__//"}) {
        a = sync(Json::array({envelope(9)}), {{"viewFolderPrefix", bad}});
        ASSERT_FALSE(a.ok) << bad;
        EXPECT_EQ(a.error, "view_folder_prefix invalide (nom simple sans '/' attendu) : \"" + bad + "\"");
    }
    // Still two rows: none of the refused batches inserted anything.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails"), 2);
    // A prefix of blanks is none.
    a = sync(Json::array({envelope(3)}), {{"viewFolderPrefix", "   "}});
    // An all-blank prefix behaves as no prefix, so the row's folder is plain "INBOX".
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(rows(conn, "SELECT folder FROM mails WHERE origin_uid = '3'"), std::vector<std::string>({"INBOX"}));
}

TEST(BulkSyncMails, AnIdenticalReplayChangesNothing) {
    School s;
    // The extra members cc_json and sender_date_after_receipt are included so the replay also
    // covers the fields that known rows can have refreshed.
    const Json batch = {envelope(10, {{"message_id", "<r@x>"}, {"cc_json", "[\"a <a@x>\"]"}}),
                        envelope(11, {{"sender_date_after_receipt", "2025-01-07T08:00:00+01:00"}})};
    ASSERT_TRUE(sync(batch).ok);
    auto conn = s.open();
    // Every row is given one old updated_at; any write the replay made that touched updated_at
    // would show up as a second distinct value in the final check.
    sql(conn, "UPDATE mails SET updated_at = '2000-01-01 00:00:00'");
    auto a = sync(batch);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["flags_updated"], 0);
    EXPECT_EQ(a.value["new_count"], 0);
    EXPECT_EQ(rows(conn, "SELECT DISTINCT updated_at FROM mails"), std::vector<std::string>({"2000-01-01 00:00:00"}));
}

TEST(BulkSyncMails, KnownRowsGetTheirCoordinateDateCcAndHeadersOnceAndKeepTheirPlace) {
    School s;
    auto conn = s.open();
    // Stored 10:00+02:00 is 08:00Z, while the envelope's sender date is 09:00Z, another instant.
    // So received_at stays, UID 50 and UIDVALIDITY 7 replace 5 and NULL, folder and state stay,
    // the NULL Cc becomes "[]" and the NULL headers take the envelope's.
    const int64_t moved = add_mail(conn, {{"origin_message_id", "<k1@x>"}, {"origin_uid", "5"},
                                          {"origin_uidvalidity", nullptr}, {"folder", "Archives"},
                                          {"cc_json", nullptr}, {"headers_json", nullptr}, {"state", "doing"},
                                          {"received_at", "2025-01-08T10:00:00+02:00"}});
    // Stored 12:00+02:00 equals the envelope's sender date 10:00Z, so received_at takes the
    // envelope's 06:00Z; its Cc list and headers are already set and stay.
    const int64_t dated = add_mail(conn, {{"origin_message_id", "<k2@x>"}, {"origin_uid", "6"},
                                          {"cc_json", "[\"b <b@x>\"]"}, {"headers_json", "{\"List-Unsubscribe\":\"<u>\"}"},
                                          {"received_at", "2025-01-08T12:00:00+02:00"}});
    auto a = sync({envelope(50, {{"message_id", "<k1@x>"},
                                 {"headers_json", "{\"List-Unsubscribe\":\"<mailto:x>\"}"},
                                 {"sender_date_after_receipt", "2025-01-08T09:00:00Z"},
                                 {"received_at", "2025-01-08T07:00:00Z"}}),
                   // Same instant as the stored date in another text form: repaired.
                   envelope(6, {{"message_id", "<k2@x>"}, {"cc_json", "[\"c <c@x>\"]"},
                                {"headers_json", "{\"List-Unsubscribe\":\"<autre>\"}"},
                                {"sender_date_after_receipt", "2025-01-08T10:00:00Z"},
                                {"received_at", "2025-01-08T06:00:00Z"}})});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["new_count"], 0);
    const auto fields = "SELECT origin_uid, origin_uidvalidity, folder, state, cc_json, headers_json, received_at "
                        "FROM mails WHERE internal_id = ";
    EXPECT_EQ(rows(conn, fields + std::to_string(moved)),
              std::vector<std::string>({"50|7|Archives|doing|[]|{\"List-Unsubscribe\":\"<mailto:x>\"}|"
                                        "2025-01-08T10:00:00+02:00"}))
        << "another instant is no sender-clock date: not repaired";
    EXPECT_EQ(rows(conn, fields + std::to_string(dated)),
              std::vector<std::string>({"6|7|INBOX|todo|[\"b <b@x>\"]|{\"List-Unsubscribe\":\"<u>\"}|"
                                        "2025-01-08T06:00:00Z"}))
        << "a Cc list and a header record already kept are never rewritten";

    // Headers without the unsubscribe member are no backfill.
    const int64_t bare = add_mail(conn, {{"origin_message_id", "<k3@x>"}, {"headers_json", "{}"}});
    // The stored "{}" has no List-Unsubscribe and neither has the envelope's {"X":"1"}, so nothing
    // is written.
    ASSERT_TRUE(sync(Json::array({envelope(1, {{"message_id", "<k3@x>"}, {"headers_json", "{\"X\":\"1\"}"}})})).ok);
    EXPECT_EQ(rows(conn, "SELECT headers_json FROM mails WHERE internal_id = " + std::to_string(bare)),
              std::vector<std::string>({"{}"}));
}

TEST(BulkSyncMails, IdentityKeysAndWhatMakesTwoRows) {
    School s;
    auto conn = s.open();
    // A stored row without UIDVALIDITY and Message-ID has the key syn::42: no envelope meets it.
    add_mail(conn, {{"origin_uid", "42"}, {"origin_uidvalidity", nullptr}, {"identity_key", "syn::42"}});
    // Envelope 42 builds syn:7:42, not the stored syn::42, so it makes a new row. The blank
    // Message-ID of 43 falls back to syn:7:43 but is stored as written. 44, 45 and 46 share <t@x>
    // once trimmed, yet sit in three folders and make three rows.
    auto a = sync({envelope(42), envelope(43, {{"message_id", "  "}}), envelope(44, {{"message_id", "<t@x>"}}),
                   envelope(45, {{"message_id", "<t@x>"}, {"folder", "Sent"}}),
                   envelope(46, {{"message_id", " <t@x> "}, {"folder", "Drafts"}})});
    ASSERT_TRUE(a.ok) << a.error;
    // Five inserts: every envelope of the batch became its own row.
    EXPECT_EQ(a.value["new_count"], 5);
    EXPECT_EQ(rows(conn, "SELECT origin_mailbox, origin_uid, quote(origin_message_id), identity_key FROM mails "
                         "ORDER BY internal_id"),
              std::vector<std::string>({"INBOX|42|NULL|syn::42", "INBOX|42|NULL|syn:7:42", "INBOX|43|'  '|syn:7:43",
                                        "INBOX|44|'<t@x>'|<t@x>", "Sent|45|'<t@x>'|<t@x>",
                                        "Drafts|46|' <t@x> '|<t@x>"}));
    // The same message under another login is another row.
    auto other = call("bulk_sync_mails", {{"accountEmail", "Directeur@ecole.fr"},
                                          {"mails", {envelope(44, {{"message_id", "<t@x>"}})}}});
    ASSERT_TRUE(other.ok) << other.error;
    // The login differs from kAccount only in one capital letter and still gets its own row.
    EXPECT_EQ(other.value["new_count"], 1);
}

TEST(BulkSyncMails, DefaultStateOfInsertedRows) {
    School s;
    auto conn = s.open();
    const std::pair<Json, std::string> cases[] = {{nullptr, "todo"},    {"done", "done"},     {"doing", "doing"},
                                                  {"none", "none"},     {"Done", "todo"},     {"prioritaire", "todo"},
                                                  {"todo", "todo"},     {" done", "todo"}};
    // The pre-increment gives the first case UID 101, so each case inserts a fresh row found by
    // its own origin_uid.
    uint32_t uid = 100;
    for (const auto& [given, stored] : cases) {
        Json extra = Json::object();
        if (!given.is_null()) extra["defaultState"] = given;
        auto a = sync(Json::array({envelope(++uid)}), extra);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(rows(conn, "SELECT state FROM mails WHERE origin_uid = '" + std::to_string(uid) + "'"),
                  std::vector<std::string>({stored}))
            << given;
    }
}

TEST(BulkSyncMails, IllTypedEnvelopesRefuseTheWholeBatch) {
    School s;
    const std::pair<Json, std::string> cases[] = {
        {{{"uid", 4294967296LL}}, "invalid value: integer `4294967296`, expected u32"},
        {{{"uid", -1}}, "invalid value: integer `-1`, expected u32"},
        {{{"uidvalidity", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
        {{{"is_unread", "true"}}, "invalid type: string \"true\", expected a boolean"},
        {{{"flagged", 1}}, "invalid type: integer `1`, expected a boolean"},
        {{{"message_id", 12}}, "invalid type: integer `12`, expected a string or null"},
        {{{"cc_json", nullptr}}, "invalid type: null, expected a string"},
    };
    for (const auto& [overrides, reason] : cases) {
        // The faulty envelope comes second, after a valid one; the final zero count shows the
        // valid one was not inserted either.
        auto a = sync({envelope(1), envelope(2, overrides)});
        ASSERT_FALSE(a.ok) << overrides;
        EXPECT_EQ(a.error, "invalid args `mails` for command `bulk_sync_mails`: " + reason);
    }
    // Erasing the member, unlike setting it null, tests the missing-field message.
    Json missing = envelope(3);
    missing.erase("headers_json");
    auto a = sync(Json::array({missing}));
    EXPECT_EQ(a.error, "invalid args `mails` for command `bulk_sync_mails`: missing field `headers_json`");
    // With accountEmail absent, the refusal names that argument rather than `mails`.
    a = call("bulk_sync_mails", {{"mails", Json::array()}});
    EXPECT_EQ(a.error, "invalid args `accountEmail` for command `bulk_sync_mails`: missing field `accountEmail`");
    auto conn = s.open();
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails"), 0);
}

// A stored row the snapshot cannot read (a UIDVALIDITY beyond 32 bits) is left out and said on
// standard error; the rest of the account's batch goes through.
TEST(BulkSyncMails, AnUnreadableStoredRowNoLongerBlocksTheAccount) {
    School s;
    auto conn = s.open();
    // The bad row's UIDVALIDITY is one past the 32-bit range, and it is stored read (is_unread 0).
    const int64_t bad = add_mail(conn, {{"origin_message_id", "<bad@x>"}, {"origin_uidvalidity", 4294967296LL},
                                        {"is_unread", 0}});
    const int64_t good = add_mail(conn, {{"origin_message_id", "<good@x>"}, {"origin_uid", "2"}, {"is_unread", 1}});
    // Capture has to start before the call and is read right after it, so the log holds only this
    // batch's output.
    testing::internal::CaptureStderr();
    auto a = sync({envelope(1, {{"message_id", "<bad@x>"}}), envelope(2, {{"message_id", "<good@x>"}, {"is_unread", false}}),
                   envelope(3, {{"message_id", "<new@x>"}})});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a.ok) << a.error;
    // One insert and one flag change: the good row's unread flag goes from 1 to 0.
    EXPECT_EQ(a.value["new_count"], 1);
    EXPECT_EQ(a.value["flags_updated"], 1);
    // The log line names the skipped row by its internal_id and quotes the unreadable value.
    EXPECT_NE(log.find("[sync_bulk] internal_id=" + std::to_string(bad) + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("4294967296"), std::string::npos) << log;
    // The skipped row keeps its UIDVALIDITY and read flag untouched, and the good row now reads
    // 7|0.
    EXPECT_EQ(rows(conn, "SELECT internal_id, origin_uidvalidity, is_unread FROM mails WHERE internal_id IN (" +
                             std::to_string(bad) + "," + std::to_string(good) + ") ORDER BY internal_id"),
              std::vector<std::string>({std::to_string(bad) + "|4294967296|0", std::to_string(good) + "|7|0"}));
}
