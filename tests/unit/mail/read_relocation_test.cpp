// The write step shared by the orphan reconciliation and the read relocation: the anchor read
// before the search and compared inside the transaction, the queued move that blocks, the
// duplicate that is merged only where it shows, one savepoint per row; and the command
// imap_commit_read_relocation around it.
#include <gtest/gtest.h>

#include "mail/reconcile.hpp"
#include "unit/mail/store_fixture.hpp"

using namespace vantrel;
using namespace vantrel::mail_store_test;

namespace {

// The orphan: last known in "Ancien" under UID 123, found again in "INBOX" under UID 456.
Json orphan_columns() {
    // Stored coordinates are Ancien, UID text "123" and UIDVALIDITY 7, with a folder equal to the
    // origin mailbox, so place() reads this row back as "Ancien|123|7|Ancien" until a relocation
    // writes it.
    return {{"origin_message_id", "<r@x>"}, {"origin_mailbox", "Ancien"}, {"folder", "Ancien"},
            {"origin_uid", "123"},         {"origin_uidvalidity", 7}};
}

// Reads the anchor from the live row before the commit, in the shape the command's "anchor" option
// takes, so the commit can compare it inside its transaction; EXPECT is used because gtest's
// ASSERT macros only work in functions returning void.
Json anchor_of(db::Connection& conn, int64_t id) {
    auto a = reconcile::read_anchor(conn, id);
    EXPECT_TRUE(a.ok() && a.value());
    const auto& v = *a.value();
    // An absent optional becomes JSON null rather than a missing key, so every anchor field is
    // always sent.
    auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
    return {{"provider", text(v.provider)}, {"account", text(v.account)},   {"mailbox", text(v.mailbox)},
            {"uid", text(v.uid)},           {"uidvalidity", v.uidvalidity ? Json(*v.uidvalidity) : Json()},
            {"identity", text(v.identity)}, {"messageId", text(v.message_id)}};
}

// The defaults describe the message found in INBOX under UID 456 and UIDVALIDITY 9, seen from the
// view "Ancien"; each key of extra overwrites its default, so {"uidvalidity", nullptr} sends an
// explicit null.
Json relocation(const School& s, int64_t id, const Json& anchor, const Json& extra = Json::object()) {
    Json opts = {{"dbUri", s.address()}, {"internalId", id}, {"anchor", anchor}, {"expectedView", "Ancien"},
                 {"folder", "INBOX"},    {"uid", 456},       {"uidvalidity", 9}};
    for (const auto& [k, v] : extra.items()) opts[k] = v;
    return opts;
}

// Goes through the command dispatcher, so argument decoding and error texts are the ones the
// interface gets.
Answer commit(const Json& opts) { return call("imap_commit_read_relocation", {{"opts", opts}}); }

// The expected strings below show the four columns joined by "|" in the order origin_mailbox,
// origin_uid, origin_uidvalidity, folder; a missing row gives "absent".
std::string place(db::Connection& conn, int64_t id) {
    auto r = rows(conn, "SELECT origin_mailbox, origin_uid, origin_uidvalidity, folder FROM mails WHERE internal_id = " +
                            std::to_string(id));
    return r.empty() ? "absent" : r[0];
}

}  // namespace

TEST(ReadRelocation, TheRowMovesWhereTheMessageIsAndItsFolderFollowsOnlyFromWhereItWasSeen) {
    School s;
    auto conn = s.open();
    const int64_t id = add_mail(conn, orphan_columns());
    // The view "Ancien" matches the row's folder, so the folder follows the coordinates to INBOX.
    auto a = commit(relocation(s, id, anchor_of(conn, id)));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, OrderedJson(true));
    EXPECT_EQ(place(conn, id), "INBOX|456|9|INBOX");

    // The user moved the row meanwhile: coordinates follow, the folder is kept; no UIDVALIDITY
    // keeps the stored one.
    sql(conn, "UPDATE mails SET folder = 'Classement' WHERE internal_id = " + std::to_string(id));
    // Now expectedView is INBOX while the row's folder is Classement, so only the coordinates move
    // to Archives and 7, and the null UIDVALIDITY keeps the 9 written before.
    a = commit(relocation(s, id, anchor_of(conn, id),
                          {{"folder", "Archives"}, {"uid", 7}, {"uidvalidity", nullptr}, {"expectedView", "INBOX"}}));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, OrderedJson(true));
    EXPECT_EQ(place(conn, id), "Archives|7|9|Classement");
}

TEST(ReadRelocation, NothingIsWrittenForAChangedRowAQueuedMoveOrAnotherDatabase) {
    School s;
    auto conn = s.open();
    const int64_t id = add_mail(conn, orphan_columns());
    const Json anchor = anchor_of(conn, id);
    const std::string before = place(conn, id);

    // Each variant differs from the stored anchor in one field; "0123" is the same number as "123"
    // but not the same text, so a refusal shows that the UID is compared as text.
    Json padded = anchor;
    padded["uid"] = "0123";
    Json extra_uidvalidity = anchor;
    extra_uidvalidity["uidvalidity"] = nullptr;
    Json other_account = anchor;
    other_account["account"] = "Directeur@ecole.fr";
    // A mismatch is no error: the call succeeds and answers false.
    for (const Json& changed : {padded, extra_uidvalidity, other_account}) {
        auto a = commit(relocation(s, id, changed));
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value, OrderedJson(false)) << changed;
    }
    // A row that does not exist also answers false rather than failing.
    EXPECT_FALSE(commit(relocation(s, 999, anchor)).value.get<bool>()) << "no such row";

    // A pending move wins; a failed one does not.
    sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" + std::to_string(id) +
                  ", 'move', '{}', 'pending')");
    EXPECT_EQ(commit(relocation(s, id, anchor)).value, OrderedJson(false));
    EXPECT_EQ(place(conn, id), before);
    // Once that move is marked 'error' it no longer blocks, and this commit really moves the row,
    // so the calls below read a fresh anchor.
    sql(conn, "UPDATE imap_outbox SET status = 'error'");
    EXPECT_EQ(commit(relocation(s, id, anchor)).value, OrderedJson(true));

    // The same file named otherwise is not the database the native side checks.
    const std::string folder = s.db.parent_path().string();
    // The file is named here with "/./", with a doubled slash, as a relative path and as a bare
    // path without the "sqlite:" scheme, and the fixture's other address is added; each is refused
    // as an error, not answered false.
    for (const std::string uri : {"sqlite:" + folder + "/./vantrel.db", "sqlite:" + folder + "//vantrel.db",
                                  std::string("sqlite:vantrel.db"), s.other_address(), s.db.string()}) {
        auto a = commit(relocation(s, id, anchor_of(conn, id), {{"dbUri", uri}}));
        ASSERT_FALSE(a.ok) << uri;
        EXPECT_EQ(a.error, "L’espace de lecture a changé") << uri;
    }
    // expectedView must be a string: a null is refused while the arguments are decoded, whereas
    // uidvalidity accepts null.
    auto refused = commit(relocation(s, id, anchor_of(conn, id), {{"expectedView", nullptr}}));
    EXPECT_EQ(refused.error, "invalid args `opts` for command `imap_commit_read_relocation`: invalid type: null, "
                             "expected a string");
}

// With the school prefix the duplicate is merged only when it already shows in the folder where
// the message really is; its queued operations, and its other dependent rows, pass to the row.
TEST(ReadRelocation, ADuplicateIsMergedOnlyFromTheTargetView) {
    // Each pass builds a fresh School, so the two cases share no rows.
    for (const bool shows_there : {true, false}) {
        SCOPED_TRACE(shows_there);
        School s;
        auto conn = s.open();
        Json columns = orphan_columns();
        columns["folder"] = "__ECOLE__/Ancien";
        const int64_t id = add_mail(conn, columns);
        // Same Message-ID, and the same UID 456 and UIDVALIDITY 9 the relocation targets; only its
        // folder decides whether it shows in the target view "__ECOLE__/INBOX".
        const int64_t dup = add_mail(conn, {{"origin_message_id", "<r@x>"}, {"origin_uid", "456"}, {"origin_uidvalidity", 9},
                                            {"folder", shows_there ? "__ECOLE__/INBOX" : "__ECOLE__/Classement"}});
        sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" + std::to_string(dup) +
                      ", 'flag', '{\"is_unread\":false}', 'pending')");
        sql(conn, "INSERT INTO tasks (title, linked_mail_id) VALUES ('t', " + std::to_string(dup) + ")");
        auto a = commit(relocation(s, id, anchor_of(conn, id),
                                   {{"viewFolderPrefix", "__ECOLE__"}, {"expectedView", "__ECOLE__/Ancien"}}));
        ASSERT_TRUE(a.ok) << a.error;
        // When the duplicate lies in another folder the call answers false and writes nothing, so
        // both rows remain unchanged.
        EXPECT_EQ(a.value, OrderedJson(shows_there));
        if (shows_there) {
            // The new folder is the prefix joined to the found folder, "__ECOLE__" + "/" +
            // "INBOX"; the duplicate row is gone, and its outbox entry and task now point to the
            // kept row.
            EXPECT_EQ(place(conn, id), "INBOX|456|9|__ECOLE__/INBOX");
            EXPECT_EQ(place(conn, dup), "absent");
            EXPECT_EQ(rows(conn, "SELECT mail_internal_id FROM imap_outbox"), std::vector<std::string>({std::to_string(id)}));
            EXPECT_EQ(rows(conn, "SELECT linked_mail_id FROM tasks"), std::vector<std::string>({std::to_string(id)}));
        } else {
            EXPECT_EQ(place(conn, id), "Ancien|123|7|__ECOLE__/Ancien");
            EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails"), 2);
        }
    }
}

TEST(ReadRelocation, AFailingRowIsRolledBackAndReported) {
    School s;
    auto conn = s.open();
    const int64_t id = add_mail(conn, orphan_columns());
    // The trigger makes the UPDATE of origin_uid fail for this row only, so the write step's error
    // path runs.
    sql(conn, "CREATE TRIGGER refus_plante BEFORE UPDATE OF origin_uid ON mails WHEN OLD.internal_id = " +
                  std::to_string(id) + " BEGIN SELECT RAISE(ABORT, 'refus planté'); END");
    testing::internal::CaptureStderr();
    auto a = commit(relocation(s, id, anchor_of(conn, id)));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, "La relocalisation du mail n’a pas été enregistrée");
    // The log names the row and carries the database's own message, while the caller gets only the
    // generic text.
    EXPECT_NE(log.find("[reconcile] relocate internal_id=" + std::to_string(id) + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("refus planté"), std::string::npos) << log;
    // The row keeps every stored value, so nothing of the failed write remains.
    EXPECT_EQ(place(conn, id), "Ancien|123|7|Ancien");
}

// Several rows in one transaction: a failing one leaves the others committed, a changed or
// vanished row is skipped and counted nowhere, a row without account is relocated unmerged.
TEST(CommitRelocations, OneSavepointPerRow) {
    School s;
    auto conn = s.open();
    const int64_t good = add_mail(conn, orphan_columns());
    Json c2 = orphan_columns();
    c2["origin_message_id"] = "<f@x>";
    const int64_t failing = add_mail(conn, c2);
    c2["origin_message_id"] = "<c@x>";
    const int64_t changed = add_mail(conn, c2);
    c2["origin_message_id"] = "<n@x>";
    c2["origin_account_email"] = nullptr;
    // no_account and the row added next share the Message-ID "<n@x>" and both lack an account;
    // both must still exist at the end.
    const int64_t no_account = add_mail(conn, c2);
    add_mail(conn, {{"origin_message_id", "<n@x>"}, {"origin_account_email", nullptr}, {"origin_uid", "456"}});
    // gone is deleted after its anchor has been read.
    const int64_t gone = add_mail(conn, {{"origin_message_id", "<g@x>"}, {"origin_uid", "77"}});

    // The store has to see the same database as conn, since the anchors of rows added through conn
    // are read through it below.
    auto db = sync_bulk::StoreDb::open({});
    ASSERT_TRUE(db.ok()) << db.error();
    std::vector<reconcile::LocatedOrphan> located;
    for (int64_t id : {good, failing, changed, no_account, gone}) {
        auto anchor = reconcile::read_anchor(db.value().conn(), id);
        ASSERT_TRUE(anchor.ok() && anchor.value());
        // The rows that move end as INBOX|123|9, so these values give the found folder,
        // UIDVALIDITY 9 and UID 123 for every row.
        located.push_back({*anchor.value(), "INBOX", std::nullopt, std::nullopt, 9, id, 123});
    }
    // Changing the UID of changed and deleting gone after their anchors were read makes both
    // anchors stale.
    sql(conn, "UPDATE mails SET origin_uid = '124' WHERE internal_id = " + std::to_string(changed));
    sql(conn, "DELETE FROM mails WHERE internal_id = " + std::to_string(gone));
    // A TEMP trigger belongs to the connection that creates it, so only the store's writes hit it;
    // main.mails names the persistent table.
    sql(db.value().conn(), "CREATE TEMP TRIGGER refus BEFORE UPDATE OF origin_uid ON main.mails WHEN OLD.internal_id = " +
                               std::to_string(failing) + " BEGIN SELECT RAISE(ABORT, 'refus planté'); END");

    reconcile::ReconcileSummary summary;
    // scanned is set by the caller, and the dump below shows that commit_relocations leaves it as
    // it is.
    summary.scanned = 5;
    testing::internal::CaptureStderr();
    auto done = reconcile::commit_relocations(db.value(), located, std::nullopt, summary);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.ok()) << done.error();
    // relocated counts good and no_account, and errors counts failing; changed and gone appear in
    // no counter, and nothing is merged.
    EXPECT_EQ(summary.to_json().dump(), R"({"scanned":5,"relocated":2,"not_found":0,"errors":1,"merged":0})");
    EXPECT_EQ(place(conn, good), "INBOX|123|9|INBOX") << "a found UID is stored as its decimal text";
    // The savepoint of failing is rolled back alone: good, committed in the same transaction,
    // keeps its move.
    EXPECT_EQ(place(conn, failing), "Ancien|123|7|Ancien");
    EXPECT_EQ(place(conn, changed), "Ancien|124|7|Ancien");
    EXPECT_EQ(place(conn, no_account), "INBOX|123|9|INBOX");
    // Both rows without an account remain, so a missing account never leads to a merge.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mails WHERE origin_account_email IS NULL"), 2) << "never merged";
}

TEST(CommitRelocations, TheSearchOrderStartsWithTheSource) {
    const std::vector<std::string> listed = {"Archives", "INBOX", "Sent"};
    // The source is trimmed and moved to the front; the other listed folders keep their order.
    EXPECT_EQ(reconcile::build_search_order(" INBOX ", listed), std::vector<std::string>({"INBOX", "Archives", "Sent"}));
    // A source that is not in the list is still searched first.
    EXPECT_EQ(reconcile::build_search_order("Disparu", listed),
              std::vector<std::string>({"Disparu", "Archives", "INBOX", "Sent"}));
    // A blank source adds nothing, so the list comes back unchanged.
    EXPECT_EQ(reconcile::build_search_order("  ", listed), listed);
}
