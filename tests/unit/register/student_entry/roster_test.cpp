// Class and roster changes on a real school database: what each kind writes, what it leaves,
// and the scope that makes a stale roster request a rejection.
#include "register/student_entry/roster.hpp"
#include "unit/register/student_entry/register_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace se = vantrel::student_entry;

namespace {

// Adds two helpers to the shared register fixture. One runs a roster-kind request and returns its
// outcome. The other builds the pupil baselines that a roster payload must carry.
class Roster : public StudentRegister {
protected:
    // A successful write returns the receipt's "outcome" member and a failed one returns the error
    // text, so one string comparison covers both. `last` is reset to an empty object on failure so
    // a test never reads the previous receipt.
    std::string outcome(const std::string& kind, const json& payload, const std::string& op) const {
        auto r = roster(student_request(kind, payload, op));
        last = r.ok() ? r.value() : nlohmann::ordered_json();
        return r.ok() ? r.value()["outcome"].get<std::string>() : r.error();
    }
    // Student preimages in the order the ids are given. Each is read from the database at call
    // time, so a change made after the call leaves it stale.
    json pupils(std::initializer_list<int64_t> ids) const {
        json all = json::array();
        for (auto id : ids) all.push_back(baseline("student", std::to_string(id)));
        return all;
    }
    // Mutable so the const `outcome` can record the receipt for later checks on its baselines.
    mutable nlohmann::ordered_json last;
};

// Decimal text of an id, used both inside SQL strings and as baseline keys.
std::string id(int64_t n) { return std::to_string(n); }

}  // namespace

// Three pupils, each a different case. The active pupil from another class moves and gets
// sort_order 0. The pupil already in the target keeps sort_order 2. The radiated pupil stays in
// `from` with sort_order 6.
TEST_F(Roster, AMoveChangesOnlyActivePupilsOfOtherClasses) {
    const int64_t from = make_class("CP A"), to = make_class("CP B");
    const int64_t moving = make_pupil("Bouge", from), staying = make_pupil("Reste", to), gone = make_pupil("Parti", from, "radiated");
    sql("UPDATE students SET sort_order=4 WHERE id=" + id(moving) + "; UPDATE students SET sort_order=2 WHERE id=" + id(staying) +
        "; UPDATE students SET sort_order=6 WHERE id=" + id(gone) + "; UPDATE classes SET updated_at='2000-01-01' WHERE id=" + id(to));
    json baselines = pupils({moving, staying, gone});
    baselines.push_back(baseline("class", id(to)));
    json payload = merged(roster_payload("m", baselines), {{"class_id", to}, {"student_ids", {moving, staying, gone}}, {"class_level", "CP"}});
    ASSERT_EQ(outcome("students_move", payload, "op-1"), "accepted");

    EXPECT_EQ(scalar("SELECT class_id || ',' || sort_order FROM students WHERE id=" + id(moving)), id(to) + ",0");
    EXPECT_EQ(scalar("SELECT sort_order FROM students WHERE id=" + id(staying)), "2");
    EXPECT_EQ(scalar("SELECT class_id || ',' || sort_order FROM students WHERE id=" + id(gone)), id(from) + ",6");
    // Only the moved pupil gets a placement for the year.
    EXPECT_EQ(scalar("SELECT group_concat(student_id || ':' || class_id) FROM student_years"), id(moving) + ":" + id(to));
    // The class already had that level: no update of the class.
    EXPECT_EQ(scalar("SELECT updated_at FROM classes WHERE id=" + id(to)), "2000-01-01");
    // Each receipt baseline must match a fresh preimage read after the commit. There are four: the
    // three pupils plus the target class.
    for (const auto& b : last["baselines"]) EXPECT_EQ(json::parse(b.dump()), baseline(b["entity"], b["key"]));
    EXPECT_EQ(last["baselines"].size(), 4u);
}

// Deleting a class also removes its roll-call imports and its own sequence setting. The sequence
// for id 999 must survive because only the deleted class's key matches.
TEST_F(Roster, ADeletedClassTakesItsRollCallBooksAndSequence) {
    const int64_t cls = make_class("CM2");
    sql("INSERT INTO appel_mobile_imports(class_ref,class_id,date,period) VALUES('r'," + id(cls) + ",'2025-09-01','matin');"
        "INSERT INTO settings(key,value) VALUES('class_appel_seq_" + id(cls) + "','4'), ('class_appel_seq_999','1')");
    json payload = merged(roster_payload("d", json::array({baseline("class", id(cls))})), {{"class_id", cls}});
    ASSERT_EQ(outcome("class_delete", payload, "op-1"), "accepted");
    EXPECT_EQ(count("classes"), 0);
    EXPECT_EQ(count("appel_mobile_imports"), 0);
    EXPECT_EQ(scalar("SELECT group_concat(key) FROM settings WHERE key LIKE 'class_appel_seq_%'"), "class_appel_seq_999");
    // The deleted row's baseline is null but still carries a revision.
    EXPECT_EQ(last["baselines"][0]["row"], nullptr);
    EXPECT_TRUE(last["baselines"][0]["revision"].is_string());
}

// The radiated pupil is left out of the baselines and does not block the level change. Only active
// pupils count as seen.
TEST_F(Roster, ALevelIsSetOnlyWhenEveryActivePupilWasSeen) {
    const int64_t cls = make_class("CE1");
    const int64_t a = make_pupil("Un", cls), b = make_pupil("Deux", cls);
    make_pupil("Ancien", cls, "radiated");
    auto payload = [&](json level) {
        json baselines = pupils({b, a});
        baselines.push_back(baseline("class", id(cls)));
        return merged(roster_payload("l", baselines), {{"class_id", cls}, {"level", level}});
    };
    // A null level clears the CP level that make_class wrote.
    ASSERT_EQ(outcome("class_levels_set", payload(nullptr), "op-1"), "accepted");
    EXPECT_EQ(scalar("SELECT coalesce(level,'NULL') FROM classes WHERE id=" + id(cls)), "NULL");

    // A pupil who became active in the class after the read.
    const json seen = payload("CE2");
    // The payload was built before this pupil existed, so its scope misses an active pupil. The
    // request is rejected and the level stays NULL.
    make_pupil("Arrivé", cls);
    EXPECT_EQ(outcome("class_levels_set", seen, "op-2"), "rejected");
    EXPECT_EQ(scalar("SELECT coalesce(level,'NULL') FROM classes WHERE id=" + id(cls)), "NULL");
}

// Classes 2 and 10 are left, and their baselines are sent as "10" then "2". The rename must still
// be accepted with its scope in that order.
TEST_F(Roster, ClassKeysCompareAsTextWhateverTheirOrder) {
    for (int i = 1; i <= 10; ++i) make_class("Classe " + std::to_string(i));
    sql("DELETE FROM classes WHERE id NOT IN (2, 10)");
    json payload = merged(roster_payload("r", json::array({baseline("class", "10"), baseline("class", "2")})),
                          {{"class_id", 2}, {"name", "CP bilingue"}});
    ASSERT_EQ(outcome("class_rename", payload, "op-1"), "accepted");
    EXPECT_EQ(scalar("SELECT name FROM classes WHERE id=2"), "CP bilingue");
    // Without every class of the year the scope does not hold.
    json partial = merged(roster_payload("c", json::array({baseline("class", "10")})), {{"name", "CE1"}});
    EXPECT_EQ(outcome("class_create", partial, "op-2"), "rejected");
}

// The target class belongs to the closed 2024-2025 year, while the payload names the open year.
// The pupil must stay where it was.
TEST_F(Roster, AMoveIntoAClassOfAnotherYearIsRejected) {
    sql("INSERT INTO school_years(year,status) VALUES('2024-2025','closed')");
    const int64_t old = make_class("CP", "2024-2025"), now = make_class("CP");
    const int64_t pupil = make_pupil("Martin", now);
    json baselines = pupils({pupil});
    baselines.push_back(baseline("class", id(old)));
    json payload = merged(roster_payload("m", baselines), {{"class_id", old}, {"student_ids", {pupil}}});
    EXPECT_EQ(outcome("students_move", payload, "op-1"), "rejected");
    EXPECT_EQ(scalar("SELECT class_id FROM students WHERE id=" + id(pupil)), id(now));
}

// Calls mirror_student_year directly, four times. A radiated pupil with no placement gets none. A
// repeat with nothing changed leaves updated_at alone. A status change rewrites status, departure
// date and updated_at.
TEST_F(Roster, TheYearPlacementIsWrittenOnceAndLeftAloneWhenNothingChanged) {
    const int64_t cls = make_class("CP");
    const int64_t pupil = make_pupil("Martin", cls), gone = make_pupil("Parti", cls, "radiated");
    auto conn = connection();
    ASSERT_TRUE(se::mirror_student_year(conn, kYear, pupil).ok());
    ASSERT_TRUE(se::mirror_student_year(conn, kYear, gone).ok());
    EXPECT_EQ(count("student_years"), 1);  // a pupil not active and not yet placed gets none
    sql("UPDATE student_years SET updated_at='2000-01-01'");
    ASSERT_TRUE(se::mirror_student_year(conn, kYear, pupil).ok());
    EXPECT_EQ(scalar("SELECT updated_at FROM student_years"), "2000-01-01");
    sql("UPDATE students SET status='radiated', departure_date='2026-01-05' WHERE id=" + id(pupil));
    ASSERT_TRUE(se::mirror_student_year(conn, kYear, pupil).ok());
    EXPECT_EQ(scalar("SELECT status || ',' || departure_date FROM student_years"), "radiated,2026-01-05");
    EXPECT_NE(scalar("SELECT updated_at FROM student_years"), "2000-01-01");
}

// Only null, signed 64-bit integers and strings convert. Floats are refused even when whole, such
// as 5.0 and 1e3. So are 2^63, which is one past the int64 maximum, booleans, arrays and objects;
// each gives the same error code.
TEST(StudentEntrySqlValues, OnlyNullIntegersAndTexts) {
    using se::SqlValue;
    EXPECT_EQ(se::sql_value(json(5)).value(), SqlValue{int64_t{5}});
    EXPECT_EQ(se::sql_value(json(-5)).value(), SqlValue{int64_t{-5}});
    EXPECT_EQ(se::sql_value(json("5")).value(), SqlValue{std::string("5")});
    EXPECT_EQ(se::sql_value(json(nullptr)).value(), SqlValue{});
    for (const json& v : {json(5.0), json::parse("1e3"), json(9223372036854775808ULL), json(true), json::array(), json::object()})
        EXPECT_EQ(se::sql_value(v).error(), "student_entry_value_invalid") << v.dump();
}
