// The trigger fingerprints the writer trusts, computed from the schema the interface installs,
// and what a changed trigger set or pupil cascade does to every request.
#include "register/student_entry/guards.hpp"
#include "unit/register/student_entry/register_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace se = vantrel::student_entry;

// A trigger edited in the schema without the writer's constants fails here.
TEST(TriggerFingerprints, TheWritersConstantsAreThoseOfTheTriggersTheSchemaInstalls) {
    // The installed schema template, opened read-only, must yield 21 revision triggers joined by
    // 20 newlines with none at the end, and its fingerprint must equal the writer's constant.
    auto conn = db::Connection::open(school_schema_template(), SQLITE_OPEN_READONLY).value();
    size_t count = 0;
    auto joined = se::revision_triggers_text(conn, &count);
    ASSERT_TRUE(joined.ok()) << joined.error();
    EXPECT_EQ(count, 21u);
    EXPECT_EQ(std::count(joined.value().begin(), joined.value().end(), '\n'), 20);
    EXPECT_NE(joined.value().back(), '\n');
    EXPECT_EQ(se::fingerprint(joined.value()), se::kRevisionTriggersFingerprint);
    // The template also carries the pupil cascade trigger in the form the writer expects.
    auto cascade = se::cascade_installed(conn);
    ASSERT_TRUE(cascade.ok()) << cascade.error();
    EXPECT_TRUE(cascade.value());
}

// Normalisation turns each run of blanks into one space, including tabs, line breaks and non-ASCII
// spaces. It strips leading blanks and trailing semicolons, and drops IF NOT EXISTS only in
// capitals. In case 2 the blank before the semicolon survives as a trailing space.
TEST(TriggerFingerprints, NormalisationKeepsOnlyWhatChangesTheTrigger) {
    struct Case {
        std::string sql, normalised;
    } cases[] = {
        {"CREATE TRIGGER IF NOT EXISTS t AFTER INSERT ON x\n  BEGIN\n\tSELECT 1;\n\n END;;", "CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END"},
        {"  CREATE TRIGGER t\r\nBEGIN SELECT 1; END ;", "CREATE TRIGGER t BEGIN SELECT 1; END "},
        {"CREATE TRIGGER if not exists t BEGIN END", "CREATE TRIGGER if not exists t BEGIN END"},
        {"CREATE\u00a0TRIGGER\u2003t BEGIN END", "CREATE TRIGGER t BEGIN END"},
    };
    for (const auto& c : cases) EXPECT_EQ(se::normalized_trigger(c.sql), c.normalised) << c.sql;
    // The digest of empty text is pinned, so a change to the fingerprint function itself fails
    // here.
    EXPECT_EQ(se::fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class TriggerSet : public StudentRegister {
protected:
    std::string stored_sql(const std::string& name) const {
        return scalar("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='" + name + "'");
    }
    // The trigger dropped and created again from `sql`.
    void recreate(const std::string& name, const std::string& sql) const { this->sql("DROP TRIGGER " + name + ";" + sql); }
    // The text SQLite keeps for the trigger replaced as it stands.
    void store_text(const std::string& name, const std::string& text) const {
        // Edits sqlite_master directly with writable_schema, so stored text SQLite would not keep
        // on its own can be placed there, such as extra semicolons or IF NOT EXISTS. %Q quotes
        // both values.
        char* q = sqlite3_mprintf("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=%Q WHERE type='trigger' AND name=%Q;"
                                  " PRAGMA writable_schema=OFF;",
                                  text.c_str(), name.c_str());
        sql(q);
        sqlite3_free(q);
    }
    // Sends a class_create carrying a baseline for every existing class, ordered by id.
    Result<nlohmann::ordered_json> create_class(const std::string& op, const std::string& name) const {
        return roster(student_request("class_create", merged(roster_payload("c-" + op, class_baselines()), {{"name", name}}), op));
    }
    json class_baselines() const {
        json all = json::array();
        auto conn = connection();
        auto s = conn.prepare("SELECT id FROM classes ORDER BY id").value();
        while (s.step().value()) all.push_back(baseline("class", std::to_string(s.column_int64(0))));
        return all;
    }
};

TEST_F(TriggerSet, TriggersWrittenAnotherWayStillWriteAndChangedOnesRefuseEveryRequest) {
    const std::string name = "trg_student_entry_class_insert_v1";
    const std::string original = stored_sql(name);
    auto outcome = [](const Result<nlohmann::ordered_json>& r) { return r.ok() ? r.value()["outcome"].get<std::string>() : r.error(); };

    struct Variant {
        const char* name;
        std::function<void()> change;
        bool writes;
    } variants[] = {
        {"other indentation and blank lines",
         [&] {
             std::string spaced = original;
             // Each newline becomes four characters, so the next search starts at at + 4, just
             // past the inserted text. Without that, it would find the newline it just inserted
             // and never end.
             for (size_t at = spaced.find('\n'); at != std::string::npos; at = spaced.find('\n', at + 4)) spaced.replace(at, 1, "\n\n\t ");
             recreate(name, spaced);
         },
         true},
        {"trailing semicolons kept", [&] { store_text(name, original + ";;"); }, true},
        {"with IF NOT EXISTS kept",
         [&] { store_text(name, "CREATE TRIGGER IF NOT EXISTS " + original.substr(std::string("CREATE TRIGGER ").size())); }, true},
        {"one word changed",
         [&] {
             std::string changed = original;
             // 14 is the length of "randomblob(16)".
             changed.replace(changed.find("randomblob(16)"), 14, "randomblob(8)");
             recreate(name, changed);
         },
         false},
        {"a 22nd trigger of the pattern",
         [&] { sql("CREATE TRIGGER trg_student_entry_extra_v1 AFTER INSERT ON classes BEGIN SELECT 1; END"); }, false},
        {"one dropped", [&] { sql("DROP TRIGGER trg_student_entry_person_delete_v1"); }, false},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        // Every variant starts from a freshly installed school database. A request is accepted
        // before the change, so its replay can be checked afterwards.
        install_school_db(db());
        sql(std::string("INSERT INTO school_years(year,status) VALUES('") + kYear + "','open')");
        const auto stored = student_request("class_create", merged(roster_payload("c-r", json::array()), {{"name", "Rejouée"}}), "op-r");
        ASSERT_EQ(outcome(roster(stored)), "accepted");
        v.change();
        if (v.writes) {
            EXPECT_EQ(outcome(create_class("op-1", "Nouvelle")), "accepted");
            EXPECT_EQ(outcome(roster(stored)), "accepted");
            EXPECT_EQ(count("classes"), 2);
        } else {
            // A changed trigger set refuses every request, including a replay of the stored
            // receipt. No class is added and no further receipt is stored.
            EXPECT_EQ(outcome(create_class("op-1", "Nouvelle")), "student_entry_schema_mismatch");
            EXPECT_EQ(outcome(roster(stored)), "student_entry_schema_mismatch");  // replays too
            EXPECT_EQ(count("classes"), 1);
            EXPECT_EQ(count("student_entry_receipts"), 1);
        }
    }
}

// Deleting a pupil requires the cascade trigger exactly as the schema wrote it. A missing or
// altered trigger is refused with nothing written. The trigger is restored after each variant, so
// the final delete succeeds.
TEST_F(TriggerSet, AStudentDeletionNeedsTheCascadeAsTheSchemaWroteIt) {
    const int64_t cls = make_class("CP A");
    const int64_t pupil = make_pupil("Martin", cls);
    const std::string p = std::to_string(pupil);
    sql("INSERT INTO contacts(full_name) VALUES('Mère'); INSERT INTO student_parents(student_id,contact_id) VALUES(" + p +
        ",last_insert_rowid());");
    const std::string cascade = stored_sql("trg_students_cascade_manual_delete");
    auto remove = [&](const std::string& op) {
        return roster(student_request("student_delete", merged(roster_payload("s-" + op, json::array({baseline("student", p)})),
                                                               {{"student_id", pupil}}),
                                      op));
    };
    struct Variant {
        const char* name;
        std::string change;
    } variants[] = {
        {"missing", "DROP TRIGGER trg_students_cascade_manual_delete"},
        {"altered", "DROP TRIGGER trg_students_cascade_manual_delete;" +
                        std::string(cascade).replace(cascade.find("DELETE FROM student_years"), 25,
                                                     "DELETE FROM student_photos")},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        sql(v.change);
        const std::string before = sqlite_dump(db());
        auto refused = remove(std::string("op-") + v.name);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "student_entry_cascade_missing");
        EXPECT_EQ(sqlite_dump(db()), before);
        sql("DROP TRIGGER IF EXISTS trg_students_cascade_manual_delete;" + cascade);
    }
    auto deleted = remove("op-ok");
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.value()["outcome"], "accepted");
    // The baseline answered after the delete shows the row as gone.
    EXPECT_EQ(deleted.value()["baselines"][0]["row"], nullptr);
    EXPECT_EQ(count("students"), 0);
    // The cascade also removed the pupil's parent link.
    EXPECT_EQ(count("student_parents"), 0);
}
