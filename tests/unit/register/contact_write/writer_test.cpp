// The contact writer end to end on the receipted-write frame: receipts and replay, the address
// and ownership rules of upserts, deletes, guardian merges and reconciliations with everything
// they carry over, edit drafts, and concurrent requests.
#include <thread>

#include "register/contact_write/guardian.hpp"
#include "unit/register/contact_write/contact_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace cw = vantrel::contact_write;

namespace {

// Collects the keys in the order the ordered_json holds them, so tests can check the order of
// members and not just which ones are present.
std::vector<std::string> member_names(const nlohmann::ordered_json& o) {
    std::vector<std::string> names;
    for (auto it = o.begin(); it != o.end(); ++it) names.push_back(it.key());
    return names;
}

// Builds an insert payload: id 0 with a null expected row means no existing row is claimed.
json new_contact(const std::string& email, const std::string& name = "Marie Dupont") {
    return {{"id", 0}, {"expected", nullptr}, {"values", contact_values(email, name)}};
}

// Each helper builds its payload from the row images as they stand when it is called, so a payload
// passes the freshness check unless the test edits it or the rows change before it is sent.
class ContactWriter : public ContactBook {
protected:
    // The expected row is the current image of id. If that row changes between building and
    // sending, the writer answers stale.
    json change(int64_t id, const json& values) const { return {{"id", id}, {"expected", image(id)}, {"values", values}}; }
    json merge_payload(int64_t keep, int64_t drop) const {
        return {{"keep_id", keep}, {"drop_id", drop}, {"keep_expected", image(keep)}, {"drop_expected", image(drop)}};
    }
    // The merged values come from cw::guardian_values over the same two images the payload claims,
    // so they agree with the writer's own result until a test alters one of them.
    json reconcile_payload(int64_t keep, int64_t drop, const std::string& proof) const {
        json p = merge_payload(keep, drop);
        json merged = json::object();
        for (const auto& [f, v] : cw::guardian_values(image(keep), image(drop))) merged[f] = v;
        p["merged"] = merged;
        p["proof"] = proof;
        return p;
    }
    // Forces kind to parent, and defaults status to active unless the caller sets it. Merges and
    // reconciliations accept only parents.
    int64_t parent(json fields) const {
        fields["kind"] = "parent";
        if (!fields.contains("status")) fields["status"] = "active";
        return contact(fields);
    }
    // The whole database as text, so a refusal can be checked as leaving every table unchanged.
    std::string dump() const { return sqlite_dump(db()); }
    // Adds up every row that still names id in contacts and in the six link tables. Zero after a
    // merge means the dropped contact left no reference behind.
    int64_t rows_naming(int64_t id) const {
        const std::string d = std::to_string(id);
        return std::stoll(scalar(
            "SELECT (SELECT count(*) FROM contacts WHERE id=" + d + ")+(SELECT count(*) FROM student_parents WHERE contact_id=" + d +
            ")+(SELECT count(*) FROM student_parent_unlinked WHERE contact_id=" + d +
            ")+(SELECT count(*) FROM doc_links WHERE target_type='contact' AND target_id=" + d +
            ")+(SELECT count(*) FROM journal_links WHERE target_type='contact' AND target_id=" + d +
            ")+(SELECT count(*) FROM doc_tag_targets WHERE target_type='contact' AND target_id=" + d +
            ")+(SELECT count(*) FROM rpe_members WHERE contact_id=" + d + ")"));
    }
};

}  // namespace

// The first write answers seven members in a fixed order, and its result answers three. Replaying
// the identical request returns the stored receipt text unchanged, with no second receipt and no
// second row.
TEST_F(ContactWriter, ANewContactAnswersSevenMembersAndReplaysByteForByte) {
    const json request = contact_request_json("contact_upsert", new_contact("marie@ecole.fr"), "op-1", address());
    auto first = write(request);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(member_names(first.value()), (std::vector<std::string>{"operation_id", "request_hash", "kind", "operation_context",
                                                                      "expected_db_path", "outcome", "result"}));
    const auto& result = first.value()["result"];
    EXPECT_EQ(member_names(result), (std::vector<std::string>{"id", "mode", "row"}));
    EXPECT_EQ(result["mode"], "insert");
    auto row_names = member_names(result["row"]);
    // The row's 25 members come back in sorted key order.
    EXPECT_TRUE(std::is_sorted(row_names.begin(), row_names.end()));
    EXPECT_EQ(row_names.size(), 25u);
    EXPECT_EQ(first.value()["outcome"], "accepted");
    EXPECT_EQ(result["row"]["kind"], "parent");

    auto again = write(request);
    ASSERT_TRUE(again.ok());
    // Comparing the dumped text checks member order as well as the values.
    EXPECT_EQ(again.value().dump(), first.value().dump());
    EXPECT_EQ(receipts(), 1);
    EXPECT_EQ(count("contacts"), 1);
    // The receipt holds exactly the text that was answered.
    EXPECT_EQ(scalar("SELECT result_json FROM contact_write_receipts"), first.value().dump());
}

// With the receipts table dropped, the writer creates it again. The stored schema is matched from
// the table name onward, so the statement's opening words do not affect the match.
TEST_F(ContactWriter, TheReceiptsTableIsMadeWithItsOwnStatementWhenMissing) {
    sql("DROP TABLE contact_write_receipts");
    ASSERT_TRUE(send("contact_upsert", new_contact("marie@ecole.fr"), "op-1").ok());
    const std::string schema = sqlite_cli(db(), ".schema contact_write_receipts");
    const std::string statement(cw::kReceiptsTable.substr(cw::kReceiptsTable.find("contact_write_receipts")));
    EXPECT_NE(schema.find(statement), std::string::npos) << schema;
    EXPECT_EQ(receipts(), 1);
}

// A reused operation id with a different payload, or with only a different operationContext
// generation, is refused outright. The refused request writes nothing, not even a receipt.
TEST_F(ContactWriter, AnotherRequestUnderAStoredOperationIdIsRefused) {
    ASSERT_TRUE(send("contact_upsert", new_contact("marie@ecole.fr"), "op-1").ok());
    const std::string before = dump();
    EXPECT_EQ(error_of("contact_upsert", new_contact("paul@ecole.fr"), "op-1"), "contact_write_operation_mismatch");
    json other_generation = contact_request_json("contact_upsert", new_contact("marie@ecole.fr"), "op-1", address());
    other_generation["operationContext"]["generation"] = "g-2";
    auto refused = write(other_generation);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "contact_write_operation_mismatch");
    EXPECT_EQ(dump(), before);
}

// Each altered text rewrites the stored receipt in place. The altered outcome, the other database
// path, the broken opening brace and the trailing byte must each make the replay fail, instead of
// returning the altered text.
TEST_F(ContactWriter, AStoredReceiptThatDisagreesIsUnreadable) {
    const json request = contact_request_json("contact_upsert", new_contact("marie@ecole.fr"), "op-1", address());
    ASSERT_TRUE(write(request).ok());
    const std::string stored = scalar("SELECT result_json FROM contact_write_receipts");
    auto altered = [&](const std::string& from, const std::string& to) {
        std::string text = stored;
        // Only the first occurrence is replaced. For the brace, that is the object's opening
        // brace.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    for (const std::string& text : {altered("\"accepted\"", "\"done\""), altered(address(), "sqlite:/autre.db"),
                                    altered("{", "["), stored + "x"}) {
        auto c = connection();
        // The text is bound as a parameter, so any bytes reach the column unescaped. The update
        // touches every receipt row, and only one exists here.
        auto s = c.prepare("UPDATE contact_write_receipts SET result_json=?1").value();
        ASSERT_TRUE(s.bind_text(1, text).ok());
        ASSERT_TRUE(s.run().ok());
        auto r = write(request);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), "contact_write_receipt_unreadable") << text;
    }
}

// An extra payload member is refused even at an address with no database behind it, so payload
// validation runs before anything is opened. A request on an address other than the registered one
// fails the scope check.
TEST_F(ContactWriter, RefusalsBeforeTheDatabaseNeedNoRegisteredDatabase) {
    json p = new_contact("marie@ecole.fr");
    p["extra"] = 1;
    auto r = contact_write::execute_in(app, config, "sqlite:/nulle/part.db",
                                       as_request(contact_request_json("contact_upsert", p, "op-1", "sqlite:/nulle/part.db")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "contact_write_invalid_payload");
    auto scope = contact_write::execute_in(app, config, address("b"),
                                           as_request(contact_request_json("contact_upsert", new_contact("a@b.fr"), "op-1", address("b"))));
    ASSERT_FALSE(scope.ok());
    EXPECT_EQ(scope.error(), "database_scope_changed");
}

TEST_F(ContactWriter, MalformedAddressesAreRejectedBeforeAnyRead) {
    // Refused forms include capitals, surrounding or inner blanks, trailing non-ASCII bytes, two
    // at signs, an empty local part, a domain without a dot or with a leading or trailing dot,
    // empty text, null, a number and non-ASCII capitals. The long entry is 312 + 9 = 321 bytes.
    const std::vector<json> refused = {"Marie@ecole.fr", " marie@ecole.fr", "marie@ecole.fr ", "ma rie@ecole.fr",
                                       "ma\trie@ecole.fr", "marie@ecole.fr\xC2\xA0", std::string(312, 'm') + "@ecole.fr",
                                       "ma@rie@ecole.fr", "@ecole.fr", "marie@ecolefr", "marie@.ecolefr", "marie@ecolefr.",
                                       "", nullptr, 42, "MARIE@ÉCOLE.FR"};
    int n = 0;
    for (const auto& email : refused) {
        json values = contact_values("x@y.z");
        values["email"] = email;
        // Contact 99 does not exist: the address is judged first.
        json p = {{"id", 99}, {"expected", image(99)}, {"values", values}};
        // An expected row of all-null columns with id 99 names a row that does not exist. The
        // update is still rejected as invalid rather than missing, because the address is checked
        // before the row is looked up.
        json row = json::object();
        for (auto c : cw::kContactColumns) row[std::string(c)] = nullptr;
        row["id"] = 99;
        p["expected"] = row;
        // Rejections are recorded outcomes: each one stores a receipt, which the count of two per
        // address confirms.
        EXPECT_EQ(result_of("contact_upsert", p, "op-" + std::to_string(++n)), cw::rejected("invalid")) << email.dump();
        EXPECT_EQ(result_of("contact_upsert", {{"id", 0}, {"expected", nullptr}, {"values", values}}, "new-" + std::to_string(n)),
                  cw::rejected("invalid"))
            << email.dump();
    }
    EXPECT_EQ(count("contacts"), 0);
    EXPECT_EQ(receipts(), static_cast<int64_t>(2 * refused.size()));
    EXPECT_EQ(result_of("contact_upsert", new_contact("a@b.c"), "ok-1")["mode"], "insert");
    // 312 + 8 = 320 bytes is accepted, while 321 bytes is refused, so the limit falls exactly at
    // 320.
    const std::string longest = std::string(312, 'm') + "@ecole.f";  // 320 bytes
    EXPECT_EQ(result_of("contact_upsert", new_contact(longest), "ok-2")["mode"], "insert");
}

TEST_F(ContactWriter, AddressOwnership) {
    const int64_t active = contact({{"email", "pris@ecole.fr"}, {"full_name", "Actif"}});
    const int64_t me = contact({{"email", "moi@ecole.fr"}, {"full_name", "Moi"}});
    // The address in capitals is refused as invalid before ownership is checked. The exact address
    // held by an active contact is refused as email_taken.
    EXPECT_EQ(result_of("contact_upsert", change(me, contact_values("PRIS@ecole.fr")), "op-1"), cw::rejected("invalid"));
    EXPECT_EQ(result_of("contact_upsert", change(me, contact_values("pris@ecole.fr")), "op-2"), cw::rejected("email_taken"));

    // The table admits each address once without regard to case: one struck-off holder at most.
    contact({{"id", "7"}, {"email", "Libre@Ecole.fr"}, {"status", "radiated"}});
    // A struck-off holder with a differently cased address gives it up. The updated contact takes
    // the address, the holder's email becomes null, and its id is reported in released_ids.
    const json taken = result_of("contact_upsert", change(me, contact_values("libre@ecole.fr", "Moi")), "op-3");
    EXPECT_EQ(taken["released_ids"], json::array({7}));
    EXPECT_EQ(taken["row"]["email"], "libre@ecole.fr");
    // change() rebuilds the payload from the updated image of me, so the payload no longer matches
    // the one stored under op-3.
    auto replayed = send("contact_upsert", change(me, contact_values("libre@ecole.fr", "Moi")), "op-3");
    ASSERT_FALSE(replayed.ok());  // the row changed since: another request under a spent id
    EXPECT_TRUE(image(7)["email"].is_null());
    EXPECT_EQ(image(active)["email"], "pris@ecole.fr");

    // A new contact whose address contact 4 holds in upper case enriches contact 4.
    contact({{"id", "4"}, {"email", "Parent@Ecole.fr"}, {"full_name", "Nom gardé"}, {"status", "radiated"}, {"kind", "other"}});
    const int64_t before_enrich = count("contacts");
    json values = contact_values("parent@ecole.fr", "", nullptr);
    values["phone"] = "06 12";
    const json enriched = result_of("contact_upsert", {{"id", 0}, {"expected", nullptr}, {"values", values}}, "op-4");
    EXPECT_EQ(enriched["id"], 4);
    EXPECT_EQ(enriched["mode"], "enrich");
    EXPECT_EQ(enriched["row"]["email"], "Parent@Ecole.fr");
    EXPECT_EQ(enriched["row"]["full_name"], "Nom gardé");
    EXPECT_EQ(enriched["row"]["phone"], "06 12");
    EXPECT_EQ(enriched["row"]["status"], "active");
    EXPECT_EQ(enriched["row"]["kind"], "other");
    EXPECT_EQ(count("contacts"), before_enrich);

    // An expected row off only in `updated_at` is stale.
    json stale = change(4, contact_values("parent@ecole.fr"));
    stale["expected"]["updated_at"] = "2000-01-01 00:00:00";
    EXPECT_EQ(result_of("contact_upsert", stale, "op-5"), cw::rejected("stale"));
    json missing = change(4, contact_values("parent@ecole.fr"));
    // The id and the expected id are changed together, so the only failure left is that row 5 is
    // absent.
    missing["id"] = 5;
    missing["expected"]["id"] = 5;
    EXPECT_EQ(result_of("contact_upsert", missing, "op-6"), cw::rejected("missing"));
}

TEST_F(ContactWriter, DeleteKeepsTheUsersOwnContact) {
    const int64_t dir = contact({{"email", "dir@ecole.fr"}, {"full_name", "Direction"}});
    // The stored account email has surrounding blanks and capitals, yet it still matches, so the
    // comparison trims and ignores case.
    sql("INSERT OR REPLACE INTO settings(key,value) VALUES('account_email',' Dir@Ecole.fr ')");
    const json p = {{"id", dir}, {"expected", image(dir)}};
    EXPECT_EQ(result_of("contact_delete", p, "op-1"), cw::rejected("self"));
    sql("DELETE FROM settings WHERE key='account_email'");
    EXPECT_EQ(result_of("contact_delete", p, "op-2"), (json{{"deleted", true}, {"id", dir}}));
    EXPECT_EQ(count("contacts"), 0);
    // A second delete under a new operation id finds the row gone.
    EXPECT_EQ(result_of("contact_delete", p, "op-3"), cw::rejected("missing"));
}

TEST_F(ContactWriter, AMergeCarriesEverythingToTheKeptContact) {
    // Keep's email is then set to null, so the merge takes drop's address. The notes differ only
    // in case, and both are kept, joined by a blank line.
    const int64_t keep = parent({{"email", ""}, {"first_name", "Marie"}, {"last_name", "Dupont"}, {"notes", "Allergie"}});
    const int64_t drop = parent({{"email", "marie@ecole.fr"}, {"first_name", "Marie"}, {"last_name", "Dupont"}, {"notes", "allergie"}});
    sql("UPDATE contacts SET email=NULL WHERE id=" + std::to_string(keep));
    const std::string k = std::to_string(keep), d = std::to_string(drop);
    // "both" is linked to both contacts. "unlinked" is linked to keep and recorded as unlinked
    // from drop. The documents, journal entry, tag and rpe member point only at drop, except
    // document 1, which names both.
    const int64_t both = pupil("Both"), only_drop = pupil("OnlyDrop"), unlinked = pupil("Unlinked");
    link(both, keep);
    link(both, drop);
    link(only_drop, drop);
    link(unlinked, keep);
    link(unlinked, drop, "student_parent_unlinked");
    sql("INSERT INTO documents(id,path) VALUES(1,'/a.pdf'),(2,'/b.pdf');"
        "INSERT INTO doc_links(document_id,target_type,target_id,created_at) VALUES(1,'contact'," + k + ",'2020-01-01'),(1,'contact'," + d +
        ",'2024-01-01'),(2,'contact'," + d + ",'2024-02-02');"
        "INSERT INTO direction_journal(id,entry_date,title) VALUES(1,'2025-01-01','Rendez-vous');"
        "INSERT INTO journal_links(entry_id,target_type,target_id) VALUES(1,'contact'," + d + ");"
        "INSERT INTO doc_tags(id,name) VALUES(1,'Famille');"
        "INSERT INTO doc_tag_targets(tag_id,target_type,target_id) VALUES(1,'contact'," + d + ");"
        "INSERT INTO rpe_members(full_name,email,contact_id) VALUES('Marie','rpe@ecole.fr'," + d + ");"
        "INSERT INTO settings(key,value) VALUES('contact_group:a','{\"members\":[" + d + "," + k + "," + d + "]}'),"
        "('contact_group:b','{\"members\":[3,\"x\"," + d + ".0," + d + "]}'),('contact_group:c','{\"members\":[3]}')");

    const json result = result_of("guardians_merge", merge_payload(keep, drop), "op-1");
    EXPECT_EQ(result, (json{{"kept_id", keep}, {"dropped_id", drop}, {"merged", true},
                            {"contact_group_keys", {"contact_group:a", "contact_group:b"}}}));
    EXPECT_EQ(rows_naming(drop), 0);
    // The shared pupil is not doubled: keep ends with exactly the two pupils.
    EXPECT_EQ(scalar("SELECT group_concat(student_id) FROM (SELECT student_id FROM student_parents WHERE contact_id=" + k + " ORDER BY student_id)"),
              std::to_string(both) + "," + std::to_string(only_drop));
    EXPECT_EQ(scalar("SELECT count(*) FROM student_parent_unlinked WHERE contact_id=" + k), "1");
    // Where both contacts link the same document, keep's link and its date survive. A document
    // linked only to drop moves over with drop's date.
    EXPECT_EQ(scalar("SELECT created_at FROM doc_links WHERE document_id=1"), "2020-01-01");
    EXPECT_EQ(scalar("SELECT created_at FROM doc_links WHERE document_id=2 AND target_id=" + k), "2024-02-02");
    EXPECT_EQ(scalar("SELECT count(*) FROM journal_links WHERE target_id=" + k), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM doc_tag_targets WHERE target_id=" + k), "1");
    EXPECT_EQ(scalar("SELECT contact_id FROM rpe_members"), k);
    // Replacing drop with keep in [d,k,d] leaves only the single keep entry. In group b only the
    // integer member is replaced; the text member and the real-valued member stay as they were.
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key='contact_group:a'"), "{\"members\":[" + k + "]}");
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key='contact_group:b'"), "{\"members\":[3,\"x\"," + d + ".0," + k + "]}");
    const json kept = image(keep);
    EXPECT_EQ(kept["email"], "marie@ecole.fr");
    EXPECT_EQ(kept["notes"], "Allergie\n\nallergie");
    EXPECT_EQ(scalar("PRAGMA foreign_key_check"), "");
}

// A teacher counts as missing for a merge, just like an absent id. An edited keep_expected is
// stale, and none of the three contacts is removed.
TEST_F(ContactWriter, OnlyTwoParentsMerge) {
    const int64_t keep = parent({{"first_name", "A"}});
    const int64_t teacher = contact({{"first_name", "A"}, {"kind", "teacher"}});
    EXPECT_EQ(result_of("guardians_merge", merge_payload(keep, teacher), "op-1"), cw::rejected("missing"));
    json gone = merge_payload(keep, teacher);
    gone["drop_id"] = 99;
    gone["drop_expected"]["id"] = 99;
    EXPECT_EQ(result_of("guardians_merge", gone, "op-2"), cw::rejected("missing"));
    const int64_t drop = parent({{"first_name", "A"}});
    json stale = merge_payload(keep, drop);
    stale["keep_expected"]["first_name"] = "B";
    EXPECT_EQ(result_of("guardians_merge", stale, "op-3"), cw::rejected("stale"));
    EXPECT_EQ(count("contacts"), 3);
}

// Group z holds its members as an object instead of an array. The whole merge fails as an error
// instead of a rejection, leaving the pupil link, the groups and the receipts exactly as they
// were.
TEST_F(ContactWriter, AGroupThatCannotBeRewrittenFailsTheWholeMerge) {
    const int64_t keep = parent({{"first_name", "A"}});
    const int64_t drop = parent({{"first_name", "A"}});
    link(pupil("P"), drop);
    sql("INSERT INTO settings(key,value) VALUES('contact_group:a','{\"members\":[" + std::to_string(drop) + "]}'),"
        "('contact_group:z','{\"members\":{\"x\":" + std::to_string(drop) + "}}')");
    const std::string before = dump();
    EXPECT_EQ(error_of("guardians_merge", merge_payload(keep, drop), "op-1"), "contact_write_invalid_payload");
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(scalar("PRAGMA foreign_key_check"), "");
    EXPECT_EQ(receipts(), 0);
}

// Reconciliation checks that the merged values equal the ones the writer derives, and that the
// proof fits the two rows. With these rows "phone" is accepted and "address" is stale. A
// struck-off keep is stale too.
TEST_F(ContactWriter, ReconcileChecksTheProofAndTheMergedValues) {
    const int64_t keep = parent({{"first_name", "Marie"}, {"last_name", "Dupont"}, {"phone_mobile", "+33 6 12 34 56 78"}});
    const int64_t drop = parent({{"first_name", "marie"}, {"last_name", "Dupont"}, {"phone", "06 12 34 56 78"}, {"pcs", "33"}});
    const json good = reconcile_payload(keep, drop, "phone");
    // pcs exists only on drop, yet guardian_values carries it into the merged values.
    EXPECT_EQ(good["merged"]["pcs"], "33");
    json off = good;
    off["merged"]["pcs"] = "34";
    const std::string before = sqlite_cli(db(), "SELECT * FROM contacts");
    EXPECT_EQ(result_of("guardians_reconcile", off, "op-1"), cw::rejected("stale"));
    EXPECT_EQ(sqlite_cli(db(), "SELECT * FROM contacts"), before);
    EXPECT_EQ(result_of("guardians_reconcile", reconcile_payload(keep, drop, "address"), "op-2"), cw::rejected("stale"));
    sql("UPDATE contacts SET status='radiated' WHERE id=" + std::to_string(keep));
    EXPECT_EQ(result_of("guardians_reconcile", reconcile_payload(keep, drop, "phone"), "op-3"), cw::rejected("stale"));
    sql("UPDATE contacts SET status='active' WHERE id=" + std::to_string(keep));
    EXPECT_EQ(count("contacts"), 2);
    const json merged = result_of("guardians_reconcile", reconcile_payload(keep, drop, "phone"), "op-4");
    EXPECT_EQ(merged, (json{{"kept_id", keep}, {"dropped_id", drop}, {"merged", true}}));
    EXPECT_EQ(image(keep)["pcs"], "33");
    EXPECT_EQ(count("contacts"), 1);
}

// Drafts are kept in settings under contact_edit_record_v1:<draft_id> and are written only when
// expected_record equals the stored text. A null expected_record creates the draft only if none
// exists. Once the draft is retired, the same expected text is stale.
TEST_F(ContactWriter, DraftsAreComparedAndSet) {
    auto record = [](const std::string& name) {
        json values = contact_values("a@b.fr", name);
        return json{{"schema", 1}, {"draft_id", "d-1"}, {"school_id", "a"}, {"contact_id", 3}, {"base", nullptr}, {"values", values}}.dump();
    };
    const json created = result_of("draft_preserve", {{"draft_id", "d-1"}, {"record_json", record("A")}, {"expected_record", nullptr}}, "op-1");
    EXPECT_EQ(created, (json{{"draft_id", "d-1"}, {"record_json", record("A")}}));
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key='contact_edit_record_v1:d-1'"), record("A"));
    EXPECT_EQ(result_of("draft_preserve", {{"draft_id", "d-1"}, {"record_json", record("B")}, {"expected_record", nullptr}}, "op-2"),
              cw::rejected("stale"));
    EXPECT_EQ(result_of("draft_preserve", {{"draft_id", "d-1"}, {"record_json", record("B")}, {"expected_record", record("A")}}, "op-3")["record_json"],
              record("B"));
    EXPECT_EQ(result_of("draft_retire", {{"draft_id", "d-1"}, {"expected_record", record("A")}}, "op-4"), cw::rejected("stale"));
    EXPECT_EQ(result_of("draft_retire", {{"draft_id", "d-1"}, {"expected_record", record("B")}}, "op-5"),
              (json{{"draft_id", "d-1"}, {"retired", true}}));
    EXPECT_EQ(result_of("draft_retire", {{"draft_id", "d-1"}, {"expected_record", record("B")}}, "op-6"), cw::rejected("stale"));
    EXPECT_EQ(count("settings WHERE key LIKE 'contact_edit_record_v1:%'"), 0);
}

// All 32 threads send the identical request. Whichever thread writes first, every answer must be
// the same text, with one row and one receipt.
TEST_F(ContactWriter, ThirtyTwoThreadsWithOneNewContactWriteItOnce) {
    const json request = contact_request_json("contact_upsert", new_contact("marie@ecole.fr"), "op-1", address());
    std::vector<std::string> answers(32);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            auto r = write(request);
            answers[i] = r.ok() ? r.value().dump() : "error: " + r.error();
        });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
    EXPECT_EQ(count("contacts"), 1);
    EXPECT_EQ(receipts(), 1);

    // Two requests on one expected row: one is written, the other finds the row changed.
    const int64_t id = std::stoll(scalar("SELECT id FROM contacts"));
    // Both requests claim the same image under different operation ids, so exactly one can still
    // match it when written.
    const json seen = image(id);
    std::vector<std::string> outcomes(2);
    std::vector<std::thread> pair;
    for (int i = 0; i < 2; ++i)
        pair.emplace_back([&, i] {
            json p = {{"id", id}, {"expected", seen}, {"values", contact_values("marie@ecole.fr", "Nom " + std::to_string(i))}};
            auto r = send("contact_upsert", p, "change-" + std::to_string(i));
            // Encodes each answer as outcome or outcome:reason. Sorting the two makes the check
            // independent of which thread won.
            outcomes[i] = r.ok() ? std::string(r.value()["outcome"]) + (r.value()["result"].contains("reason") ? ":" + std::string(r.value()["result"]["reason"]) : "")
                                 : r.error();
        });
    for (auto& t : pair) t.join();
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"accepted", "rejected:stale"}));
}
