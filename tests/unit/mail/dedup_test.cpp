// bulk_dedup_stale_mail_duplicates on one fixture holding every ranking rule: content first,
// queued work and local moves next, then the confirmed generation, the newer UIDVALIDITY, the
// larger UID, the newer row; mixed generations left alone while none is confirmed; what the
// survivor takes over from the rows that die.
#include <gtest/gtest.h>

#include <map>

#include "unit/mail/store_fixture.hpp"

using namespace vantrel;
using namespace vantrel::mail_store_test;

namespace {

struct Row {
    const char* name;
    Json columns;
    bool survives;
};

// Rows of one message share a Message-ID; their identity keys differ as the uniqueness of the
// server identity demands.
const std::vector<Row>& fixture() {
    static const std::vector<Row> rows = {
        // Content wins over a newer generation and a larger UID.
        {"bodiless", {{"origin_message_id", "<g1@x>"}, {"origin_uid", "5"}}, false},
        {"with body", {{"origin_message_id", "<g1@x>"}, {"origin_uid", "2"}, {"origin_uidvalidity", 6}, {"body_text", "Bonjour"}}, true},
        // Same generation: the larger UID as a number ("9" < "10"), then the newer row.
        {"uid 9", {{"origin_message_id", "<g2@x>"}, {"origin_uid", "9"}}, false},
        {"uid 10", {{"origin_message_id", "<g2@x>"}, {"origin_uid", "10"}}, true},
        {"uid 12 older row", {{"origin_message_id", "<g3@x>"}, {"origin_uid", "12"}}, false},
        {"uid 12 newer row", {{"origin_message_id", "<g3@x>"}, {"origin_uid", "12"}}, true},
        // Two generations, none confirmed for the folder: both stay.
        {"generation 7 unconfirmed", {{"origin_message_id", "<g4@x>"}, {"origin_mailbox", "Archives"}, {"folder", "Archives"}}, true},
        {"generation 8 unconfirmed", {{"origin_message_id", "<g4@x>"}, {"origin_mailbox", "Archives"}, {"folder", "Archives"}, {"origin_uidvalidity", 8}}, true},
        // Generation 7 confirmed: it survives though 8 is newer.
        {"generation 7 confirmed", {{"origin_message_id", "<g5@x>"}, {"origin_mailbox", "Projets"}, {"folder", "Projets"}}, true},
        {"generation 8 beside the confirmed", {{"origin_message_id", "<g5@x>"}, {"origin_mailbox", "Projets"}, {"folder", "Projets"}, {"origin_uidvalidity", 8}}, false},
        // A confirmed generation that neither row has: the newer one survives.
        {"generation 7 beside 9", {{"origin_message_id", "<g6@x>"}, {"origin_mailbox", "Divers"}, {"folder", "Divers"}}, false},
        {"generation 8 beside 9", {{"origin_message_id", "<g6@x>"}, {"origin_mailbox", "Divers"}, {"folder", "Divers"}, {"origin_uidvalidity", 8}}, true},
        // Dead rows moved locally: the survivor, in its server folder, shows where the first was moved.
        {"moving survivor", {{"origin_message_id", "<g7@x>"}, {"origin_uid", "30"}, {"body_html", "<p>x</p>"}}, true},
        {"moved first", {{"origin_message_id", "<g7@x>"}, {"origin_uid", "20"}, {"folder", "Classement"}}, false},
        {"moved second", {{"origin_message_id", "<g7@x>"}, {"origin_uid", "21"}, {"folder", "Autre"}}, false},
        // A dead row's queued operation, task and absence pass to the survivor.
        {"busy survivor", {{"origin_message_id", "<g8@x>"}, {"origin_uid", "40"}, {"body_text", "x"}}, true},
        {"queued dead", {{"origin_message_id", "<g8@x>"}, {"origin_uid", "41"}}, false},
        // Never one group: another folder, another login, blanks around the identifier, no
        // account, a blank identifier, a blank body.
        {"folder apart 1", {{"origin_message_id", "<g9@x>"}}, true},
        {"folder apart 2", {{"origin_message_id", "<g9@x>"}, {"origin_mailbox", "Sent"}, {"folder", "Sent"}}, true},
        {"login apart", {{"origin_message_id", "<g9@x>"}, {"origin_account_email", "Directeur@ecole.fr"}}, true},
        {"blanks apart", {{"origin_message_id", " <g9@x>"}}, true},
        {"no account 1", {{"origin_message_id", "<g10@x>"}, {"origin_account_email", nullptr}}, true},
        {"no account 2", {{"origin_message_id", "<g10@x>"}, {"origin_account_email", nullptr}}, true},
        {"blank id 1", {{"origin_message_id", "  "}}, true},
        {"blank id 2", {{"origin_message_id", "  "}}, true},
        {"blank body", {{"origin_message_id", "<g11@x>"}, {"origin_uid", "2"}, {"body_text", "  "}}, false},
        {"no body", {{"origin_message_id", "<g11@x>"}, {"origin_uid", "3"}}, true},
    };
    return rows;
}

std::map<std::string, int64_t> plant(db::Connection& conn) {
    std::map<std::string, int64_t> ids;
    int n = 0;
    for (const auto& r : fixture()) {
        Json columns = r.columns;
        columns["identity_key"] = "k" + std::to_string(++n);
        ids[r.name] = add_mail(conn, columns);
    }
    return ids;
}

std::string id_of(const std::map<std::string, int64_t>& ids, const char* name) { return std::to_string(ids.at(name)); }

}  // namespace

TEST(DuplicateCleanup, OneFixtureOfEveryRankingRule) {
    School s;
    auto conn = s.open();
    const auto ids = plant(conn);
    const std::string dead = id_of(ids, "queued dead"), busy = id_of(ids, "busy survivor");
    sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" + dead +
                  ", 'flag', '{\"is_unread\":false}', 'pending')");
    sql(conn, "INSERT INTO tasks (title, linked_mail_id) VALUES ('Répondre', " + dead + ")");
    sql(conn, "INSERT INTO mail_absences (mail_id) VALUES (" + dead + ")");

    auto a = call("bulk_dedup_stale_mail_duplicates",
                  {{"confirmedGenerations",
                    {{{"accountEmail", kAccount}, {"mailbox", "Projets"}, {"uidvalidity", 9}, {"extra", 1}},
                     // A later entry for the same folder replaces the earlier one.
                     {{"accountEmail", kAccount}, {"mailbox", "Projets"}, {"uidvalidity", 7}},
                     {{"accountEmail", kAccount}, {"mailbox", "Divers"}, {"uidvalidity", 9}}}}});
    ASSERT_TRUE(a.ok) << a.error;
    int64_t expected = 0;
    for (const auto& r : fixture()) {
        expected += !r.survives;
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails WHERE internal_id = " + id_of(ids, r.name)), r.survives ? 1 : 0)
            << r.name;
    }
    EXPECT_EQ(a.value, OrderedJson(expected));
    EXPECT_EQ(rows(conn, "SELECT folder FROM mails WHERE internal_id = " + id_of(ids, "moving survivor")),
              std::vector<std::string>({"Classement"}));
    EXPECT_EQ(rows(conn, "SELECT mail_internal_id, action, status FROM imap_outbox"),
              std::vector<std::string>({busy + "|flag|pending"}));
    EXPECT_EQ(rows(conn, "SELECT linked_mail_id FROM tasks"), std::vector<std::string>({busy}));
    EXPECT_EQ(rows(conn, "SELECT mail_id FROM mail_absences"), std::vector<std::string>({busy}));

    // Nothing left to merge.
    EXPECT_EQ(call("bulk_dedup_stale_mail_duplicates", Json::object()).value, OrderedJson(0));
}

TEST(DuplicateCleanup, TheViewPrefixDecidesWhatCountsAsMovedLocally) {
    for (const bool with_prefix : {false, true}) {
        SCOPED_TRACE(with_prefix);
        School s;
        auto conn = s.open();
        const int64_t shown = add_mail(conn, {{"origin_message_id", "<e@x>"}, {"origin_uid", "1"},
                                              {"folder", "__ECOLE__/INBOX"}, {"identity_key", "k1"}});
        const int64_t bare = add_mail(conn, {{"origin_message_id", "<e@x>"}, {"origin_uid", "2"}, {"identity_key", "k2"}});
        Json args = Json::object();
        if (with_prefix) args["viewFolderPrefix"] = "__ECOLE__";
        auto a = call("bulk_dedup_stale_mail_duplicates", args);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value, OrderedJson(1));
        // Without the prefix the school row counts as moved and wins; with it, the larger UID.
        EXPECT_EQ(rows(conn, "SELECT internal_id, folder FROM mails"),
                  std::vector<std::string>({with_prefix ? std::to_string(bare) + "|INBOX"
                                                        : std::to_string(shown) + "|__ECOLE__/INBOX"}));
    }
    School s;
    auto refused = call("bulk_dedup_stale_mail_duplicates",
                        {{"confirmedGenerations", {{{"accountEmail", kAccount}, {"mailbox", "INBOX"}, {"uidvalidity", -1}}}}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "invalid args `confirmedGenerations` for command `bulk_dedup_stale_mail_duplicates`: "
                             "invalid value: integer `-1`, expected u32");
}
