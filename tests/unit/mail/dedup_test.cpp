// bulk_dedup_stale_mail_duplicates on one fixture holding every ranking rule: content first,
// queued work and local moves next, then the confirmed generation, the newer UIDVALIDITY, the
// larger UID, the newer row; mixed generations left alone while none is confirmed; what the
// survivor takes over from the rows that die.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "mail/sync_bulk/dedup.hpp"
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

// The plan in its plain form: the ranked rows joined back onto their group's count and onto
// their survivor. It pairs rows, so it is only run here, on small files, as the reference the
// store's plan must match row for row.
constexpr std::string_view kJoinedPlan =
    "CREATE TEMP TABLE _dedup_plan AS WITH scored AS ( SELECT internal_id, origin_account_email, origin_mailbox, "
    "origin_message_id, origin_uidvalidity, origin_uid, folder, ( (body_text IS NOT NULL AND TRIM(body_text) <> "
    "'') OR (body_html IS NOT NULL AND TRIM(body_html) <> '') OR EXISTS (SELECT 1 FROM attachments a WHERE "
    "a.mail_id = mails.internal_id) ) AS has_content, (EXISTS (SELECT 1 FROM imap_outbox o WHERE "
    "o.mail_internal_id = mails.internal_id)) AS has_outbox, (folder <> origin_mailbox AND (?1 IS NULL OR folder "
    "<> ?1 || '/' || origin_mailbox)) AS moved_locally FROM mails WHERE provider = 'zimbra' AND origin_message_id "
    "IS NOT NULL AND TRIM(origin_message_id) <> '' ), joined AS ( SELECT scored.*, g.uidvalidity AS "
    "confirmed_uidvalidity, (g.account_email IS NOT NULL) AS confirmed_available FROM scored LEFT JOIN "
    "_dedup_confirmed_generations g ON g.account_email = scored.origin_account_email AND g.mailbox = "
    "scored.origin_mailbox ), ranked AS ( SELECT joined.*, RANK() OVER wnc AS nc_rank, ROW_NUMBER() OVER wfull AS "
    "full_rank FROM joined WINDOW wnc AS ( PARTITION BY origin_account_email, origin_message_id, origin_mailbox "
    "ORDER BY has_content DESC, has_outbox DESC, moved_locally DESC ), wfull AS ( PARTITION BY "
    "origin_account_email, origin_message_id, origin_mailbox ORDER BY has_content DESC, has_outbox DESC, "
    "moved_locally DESC, (confirmed_available AND origin_uidvalidity = confirmed_uidvalidity) DESC, "
    "origin_uidvalidity DESC, CAST(origin_uid AS INTEGER) DESC, internal_id DESC ) ), cohort_stats AS ( SELECT "
    "origin_account_email, origin_message_id, origin_mailbox, COUNT(DISTINCT origin_uidvalidity) AS "
    "distinct_uidvalidity_in_cohort FROM ranked WHERE nc_rank = 1 GROUP BY origin_account_email, "
    "origin_message_id, origin_mailbox ), final_rows AS ( SELECT r.*, cs.distinct_uidvalidity_in_cohort FROM "
    "ranked r JOIN cohort_stats cs USING (origin_account_email, origin_message_id, origin_mailbox) ), survivors "
    "AS ( SELECT origin_account_email, origin_message_id, origin_mailbox, internal_id AS survivor_id FROM "
    "final_rows WHERE full_rank = 1 ) SELECT f.internal_id AS dead_id, s.survivor_id, f.folder AS dead_folder, "
    "f.moved_locally AS dead_moved_locally FROM final_rows f JOIN survivors s USING (origin_account_email, "
    "origin_message_id, origin_mailbox) WHERE f.nc_rank > 1 OR ( f.nc_rank = 1 AND f.full_rank > 1 AND "
    "(f.distinct_uidvalidity_in_cohort <= 1 OR f.confirmed_available) )";

// The plan as a table: its declaration, then each row with the type of every value.
std::vector<std::string> plan_rows(db::Connection& conn) {
    auto out = rows(conn, "SELECT sql FROM sqlite_temp_master WHERE name = '_dedup_plan'");
    for (auto& r : rows(conn, "SELECT dead_id, typeof(dead_id), survivor_id, typeof(survivor_id), dead_folder, "
                              "typeof(dead_folder), dead_moved_locally, typeof(dead_moved_locally) FROM _dedup_plan "
                              "ORDER BY dead_id"))
        out.push_back(std::move(r));
    return out;
}

// The store's plan and the joined one on the same file, in one transaction rolled back.
void expect_same_plan(db::Connection& conn, const std::optional<std::string>& prefix,
                      const std::vector<sync_bulk::ConfirmedGeneration>& confirmed, size_t* planned = nullptr) {
    sql(conn, "BEGIN");
    auto made = sync_bulk::plan_duplicates_in_tx(conn, prefix, confirmed);
    ASSERT_TRUE(made) << made.error();
    const auto ours = plan_rows(conn);
    sql(conn, "DROP TABLE _dedup_plan");
    auto stmt = conn.prepare(kJoinedPlan);
    ASSERT_TRUE(stmt) << stmt.error();
    if (prefix) ASSERT_TRUE(stmt.value().bind_text(1, *prefix));
    ASSERT_TRUE(stmt.value().run());
    EXPECT_EQ(ours, plan_rows(conn));
    sql(conn, "ROLLBACK");
    if (planned) *planned += ours.size() - 1;
}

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

TEST(DuplicateCleanup, ThePlanMatchesTheJoinedFormRowForRow) {
    // The fixture of every ranking rule, with and without confirmed generations and the prefix.
    {
        School s;
        auto conn = s.open();
        const auto ids = plant(conn);
        sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" +
                      id_of(ids, "queued dead") + ", 'flag', '{}', 'pending')");
        size_t planned = 0;
        expect_same_plan(conn, std::nullopt, {}, &planned);
        expect_same_plan(conn, "__ECOLE__", {{kAccount, "Projets", 7}, {kAccount, "Divers", 9}}, &planned);
        EXPECT_GT(planned, 0u);
    }
    // Drawn groups crowded with ties: few logins (one absent, one differing by case), few
    // Message-IDs (absent, blank, with blanks around), few folders, moved or shown under the
    // school box, absent and competing UIDVALIDITY values, UIDs equal as numbers ("007", "7"),
    // blank and real bodies, attachments and queued operations.
    const std::vector<Json> logins = {kAccount, "Directeur@ecole.fr", "adjoint@ecole.fr", nullptr};
    const std::vector<Json> ids = {"<a@x>", "<b@x>", " <a@x>", "<c@x>", "", "  ", nullptr};
    const std::vector<std::string> boxes = {"INBOX", "Sent", "Archives"};
    const std::vector<Json> generations = {7, 7, 8, 9, nullptr};
    const std::vector<std::string> uids = {"1", "7", "007", "10", "abc"};
    const std::vector<Json> bodies = {nullptr, nullptr, "", "  ", "Bonjour"};
    size_t planned = 0, planted = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 draw(seed);
        auto pick = [&](const auto& from) { return from[draw() % from.size()]; };
        School s;
        auto conn = s.open();
        for (int n = 0; n < 160; ++n) {
            const std::string box = pick(boxes);
            const std::vector<std::string> shown = {box, box, "__ECOLE__/" + box, "Classement", "Corbeille"};
            const int64_t id = add_mail(conn, {{"identity_key", "k" + std::to_string(n)},
                                               {"origin_account_email", pick(logins)},
                                               {"origin_message_id", pick(ids)},
                                               {"origin_mailbox", box},
                                               {"folder", pick(shown)},
                                               {"origin_uidvalidity", pick(generations)},
                                               {"origin_uid", pick(uids)},
                                               {"body_text", pick(bodies)},
                                               {"body_html", draw() % 6 == 0 ? Json("<p>x</p>") : Json(nullptr)}});
            if (draw() % 8 == 0)
                sql(conn, "INSERT INTO attachments (mail_id, storage_path) VALUES (" + std::to_string(id) + ", 'p')");
            if (draw() % 6 == 0)
                sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" +
                              std::to_string(id) + ", 'move', '{}', 'done')");
        }
        planted += 160;
        expect_same_plan(conn, std::nullopt, {}, &planned);
        expect_same_plan(conn, "__ECOLE__", {}, &planned);
        expect_same_plan(conn, std::nullopt, {{kAccount, "INBOX", 8}, {kAccount, "Sent", 7}, {"adjoint@ecole.fr", "INBOX", 9}},
                         &planned);
        expect_same_plan(conn, "__ECOLE__", {{kAccount, "Archives", 7}, {"Directeur@ecole.fr", "INBOX", 8}}, &planned);
    }
    // The draws do exercise both outcomes.
    EXPECT_GT(planned, 0u);
    EXPECT_LT(planned, planted * 4);
}
