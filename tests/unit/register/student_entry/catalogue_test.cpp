// Row keys, row images, baselines, provisional ids and the member readers of the student
// writer, on a school database with the real schema.
#include "unit/register/student_entry/register_fixture.hpp"

using namespace vantrel;
using namespace vantrel::student_entry;
using namespace vantrel::test_support;

namespace {

// Joins the keys with commas in the order the json holds them, so tests can assert column order.
std::string keys_of(const json& object) {
    std::string out;
    for (auto it = object.begin(); it != object.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
    return out;
}

}  // namespace

// selector turns an entity and its key text into a WHERE condition with bound parameters. A case
// with an empty condition must be refused with student_entry_key_invalid.
TEST(StudentEntryKeys, EachEntityReadsItsKeyAsTheCatalogueSays) {
    struct Case {
        const char* entity;
        std::string key;
        std::string condition;  // empty: refused
        std::vector<SqlValue> params;
    } cases[] = {
        {"class", "+12", "id=?1", {int64_t{12}}},
        {"student", "-3", "id=?1", {int64_t{-3}}},
        {"contact", "9223372036854775807", "id=?1", {INT64_MAX}},
        {"class", "", "", {}},
        {"class", "-", "", {}},
        {"class", "+", "", {}},
        {"class", "12a", "", {}},
        {"class", "1.0", "", {}},
        {"class", " 12", "", {}},
        {"class", "9223372036854775808", "", {}},
        {"parent", "12:40", "student_id=?1 AND contact_id=?2", {int64_t{12}, int64_t{40}}},
        {"unlinked", "-1:-2", "student_id=?1 AND contact_id=?2", {int64_t{-1}, int64_t{-2}}},
        {"parent", "12", "", {}},
        {"parent", "12:", "", {}},
        {"parent", "1:2:3", "", {}},
        {"parent", ":40", "", {}},
        {"year", "2024-2025", "year=?1", {std::string("2024-2025")}},
    };
    for (const auto& c : cases) {
        auto s = selector(c.entity, c.key);
        SCOPED_TRACE(std::string(c.entity) + " " + c.key);
        if (c.condition.empty()) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), "student_entry_key_invalid");
        } else {
            ASSERT_TRUE(s.ok()) << s.error();
            EXPECT_EQ(s.value().condition, c.condition);
            EXPECT_EQ(s.value().params, c.params);
        }
    }
    // Entity names are matched exactly, so capitals, a plural or an empty name are refused by both
    // spec and selector.
    for (const char* entity : {"Student", "years", ""}) {
        EXPECT_EQ(spec(entity).error(), "student_entry_entity_invalid") << entity;
        EXPECT_EQ(selector(entity, "1").error(), "student_entry_entity_invalid") << entity;
    }
}

// Negative keys are provisional ids, looked up in the map of rows created earlier in the request,
// and each half of a pair key is resolved on its own. Positive keys come back without sign or
// leading zeros, and 0 stays 0.
TEST(StudentEntryKeys, ProvisionalIdsResolveToTheCreatedRowsAndKeysComeBackNormalised) {
    const IdsMap ids = {{"-1", 41}, {"-2", 7}};
    struct Case {
        const char* entity;
        const char* key;
        std::string resolved;  // or the error
    } cases[] = {
        {"student", "+5", "5"},
        {"student", "007", "7"},
        {"student", "-1", "41"},
        {"student", "0", "0"},
        {"student", "-9", "student_entry_reference_invalid"},
        {"student", "x", "student_entry_key_invalid"},
        {"parent", "-1:-2", "41:7"},
        {"parent", "-1:12", "41:12"},
        {"parent", "-1:", "student_entry_key_invalid"},
        {"unlinked", "5:-3", "student_entry_reference_invalid"},
    };
    for (const auto& c : cases) {
        auto r = resolved_key(c.entity, c.key, ids);
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.resolved) << c.entity << " " << c.key;
    }
    // A negative id with an empty map has nothing to resolve to.
    EXPECT_EQ(resolved(0, {}).value(), 0);
    EXPECT_EQ(resolved(-1, {}).error(), "student_entry_reference_invalid");
}

// array accepts up to 256 elements, so 257 fails, as does a member that is not an array. text
// needs a non-empty string member. Each error names the member it concerns.
TEST(StudentEntryReaders, TextAndArrayMembers) {
    json holder = {{"baselines", json::array()}, {"empty", ""}, {"number", 3}, {"name", "CP"}};
    for (int i = 0; i < 256; ++i) holder["baselines"].push_back(i);
    EXPECT_EQ(array(holder, "baselines").value()->size(), 256u);
    holder["baselines"].push_back(256);
    EXPECT_EQ(array(holder, "baselines").error(), "student_entry_invalid_baselines");
    EXPECT_EQ(array(holder, "name").error(), "student_entry_invalid_name");
    EXPECT_EQ(text(holder, "name").value(), "CP");
    for (const char* m : {"empty", "number", "absent"}) EXPECT_EQ(text(holder, m).error(), std::string("student_entry_invalid_") + m);
    EXPECT_EQ(text(json::array(), "key").error(), "student_entry_invalid_key");
}

// The student register fixture, unchanged, under a name of its own.
class StudentEntryImages : public StudentRegister {};

TEST_F(StudentEntryImages, RowImagesHoldTheCatalogueColumnsInByteOrder) {
    const int64_t cls = make_class("CP A");
    auto conn = connection();
    auto class_image = image(conn, "class", std::to_string(cls));
    ASSERT_TRUE(class_image.ok()) << class_image.error();
    ASSERT_TRUE(class_image.value());
    // Image keys follow the byte order of the column names, and a null column stays present as
    // null.
    EXPECT_EQ(keys_of(*class_image.value()), "cycle,id,level,name,year");
    EXPECT_EQ(*class_image.value(), (json{{"cycle", nullptr}, {"id", cls}, {"level", "CP"}, {"name", "CP A"}, {"year", kYear}}));
    auto year_image = image(conn, "year", kYear);
    ASSERT_TRUE(year_image.ok() && year_image.value());
    EXPECT_EQ(keys_of(*year_image.value()), "closed_at,opened_at,status,year");

    // A REAL or a BLOB is never written by the writers: its image fails.
    const int64_t pupil = make_pupil("Martin", cls);
    sql("UPDATE students SET sort_order=2.5 WHERE id=" + std::to_string(pupil));
    EXPECT_EQ(image(conn, "student", std::to_string(pupil)).error(), "Query is not read-only");
    sql("UPDATE classes SET cycle=x'00' WHERE id=" + std::to_string(cls));
    EXPECT_EQ(preimage(conn, "class", std::to_string(cls)).error(), "Query is not read-only");
}

TEST_F(StudentEntryImages, BaselinesOfMissingAndDeletedRows) {
    auto conn = connection();
    // A baseline for an absent row has a null revision as well as a null row.
    EXPECT_EQ(preimage(conn, "student", "99").value(),
              (json{{"entity", "student"}, {"key", "99"}, {"revision", nullptr}, {"row", nullptr}}));
    const int64_t cls = make_class("CP A");
    const std::string key = std::to_string(cls);
    const json before = preimage(conn, "class", key).value();
    ASSERT_TRUE(before["revision"].is_string());
    EXPECT_EQ(keys_of(before), "entity,key,revision,row");
    sql("DELETE FROM classes WHERE id=" + key);
    // After the delete, the class still has a string revision, one that differs from the revision
    // it had before, together with a null row.
    const json after = preimage(conn, "class", key).value();
    EXPECT_TRUE(after["revision"].is_string());
    EXPECT_NE(after["revision"], before["revision"]);
    EXPECT_TRUE(after["row"].is_null());
    // No lookup row: the readers say so.
    sql("DELETE FROM student_entry_lookup");
    // With the lookup table emptied, lookup fails instead of inventing a value.
    EXPECT_EQ(lookup(conn).error(), "Query returned no rows");
}
