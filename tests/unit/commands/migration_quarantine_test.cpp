// Setting a damaged database aside through the real dispatcher: the companions follow with one
// mark, the lease refuses what it must, and an earlier set-aside copy is never replaced.
#include "commands/migration_quarantine.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "spaces/registry.hpp"
#include "support/appel_pin.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
using nlohmann::json;
using test_support::invoke;
namespace fs = std::filesystem;

namespace {

// A temporary home whose registry holds one space "a" in spaces/a, with the commands installed so
// that invoke reaches the real dispatcher. Every test builds its own, so no files or registry are
// shared between tests.
struct Space {
    test_support::TempHome home;
    fs::path folder = home.app_data() / "spaces/a";
    // The database path in the "sqlite:" form that the commands take as expectedDbPath; both the
    // stamp and the quarantine must name this same address.
    std::string address = "sqlite:" + (folder / "vantrel.db").string();

    Space() {
        fs::create_directories(folder);
        EXPECT_TRUE(spaces::save(home.app_data(),
                                 spaces::Registry{1, "a", {{"a", "A", "spaces/a", "t", std::nullopt, std::nullopt}}})
                        .ok());
        commands::install();
    }
    // Asks appel_db_incarnation for a stamp of the file now at the address. The stamp is later
    // handed back as `opening`, which is how quarantine_corrupt_db tells whether the file is still
    // the one that was seen.
    json opening() {
        auto stamp = invoke("appel_db_incarnation", {{"expectedDbPath", address}});
        EXPECT_TRUE(stamp.ok()) << stamp.error();
        return stamp.value();
    }
    // Refusals come back as an error text, not a failed test, so callers can compare the exact
    // reason.
    Result<json> quarantine(const json& stamp) {
        return invoke("quarantine_corrupt_db", {{"expectedDbPath", address}, {"opening", stamp}});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        // Sorted so that comparisons with expected lists do not depend on the order the directory
        // iterator yields.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(Quarantine, TheDatabaseAndItsCompanionsGoAsideUnderOneMark) {
    Space s;
    test_support::write_file(s.folder / "vantrel.db", "abîmée");
    test_support::write_file(s.folder / "vantrel.db-wal", "wal");
    test_support::write_file(s.folder / "vantrel.db-shm", "shm");
    // The stamp is taken after the companions exist.
    const json stamp = s.opening();
    auto answer = s.quarantine(stamp);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const std::string name = answer.value();
    std::smatch m;
    // The answer is the new name of the main file. The digits are the mark shared by every
    // companion: for "vantrel.db.corrupt-123" the mark is "123", and the WAL file becomes
    // "vantrel.db-wal.corrupt-123".
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(vantrel\.db\.corrupt-(\d+))"))) << name;
    const std::string mark = m[1];
    // Exactly the three renamed files remain, so no file named vantrel.db is left behind.
    EXPECT_EQ(s.names(), (std::vector<std::string>{"vantrel.db-shm.corrupt-" + mark, "vantrel.db-wal.corrupt-" + mark,
                                                   "vantrel.db.corrupt-" + mark}));
    EXPECT_EQ(test_support::read_file(s.folder / name), "abîmée");
    EXPECT_EQ(test_support::read_file(s.folder / ("vantrel.db-wal.corrupt-" + mark)), "wal");

    // The first quarantine raised the database's generation.
    test_support::write_file(s.folder / "vantrel.db", "nouvelle");
    // The stamp from before the first quarantine is reused on a newly written file. It must be
    // refused with appel_scope_changed, and the new file must stay where it is.
    auto again = s.quarantine(stamp);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "appel_scope_changed");
    EXPECT_TRUE(fs::exists(s.folder / "vantrel.db"));
}

TEST(Quarantine, RefusalsRenameNothing) {
    Space s;
    test_support::write_file(s.folder / "vantrel.db", "abîmée");
    const json stamp = s.opening();
    struct Case {
        const char* what;
        json opening;
        std::string error;
    };
    // A second appel_db_incarnation call that passes the opening stamp back returns a confirmed
    // stamp. That stamp is needed to pin, and it is also one kind of stamp that quarantine must
    // refuse.
    json ready = stamp;
    {
        auto confirmed = invoke("appel_db_incarnation", {{"expectedDbPath", s.address}, {"opening", stamp}});
        ASSERT_TRUE(confirmed.ok()) << confirmed.error();
        ready = confirmed.value();
    }
    // While this pin is held, quarantine answers appel_scope_busy. The pin is released before the
    // later cases, so their refusals come from the stamp and not from the lease.
    auto pinned = appel_context::pin({s.home.app_data(), s.home.app_data()}, s.address,
                                     appel_context::Stamp::from_json_value(ready).value());
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    auto busy = s.quarantine(stamp);
    EXPECT_EQ(busy.ok() ? "" : busy.error(), "appel_scope_busy");
    pinned.value().release();
    json tampered = stamp;
    // Only the seal field is overwritten. The test expects this to be refused like any other stamp
    // that does not match.
    tampered["seal"] = std::string(64, '0');
    for (const Case& c : {Case{"a ready stamp", ready, "appel_scope_changed"},
                          Case{"a seal of no one", tampered, "appel_scope_changed"}}) {
        auto refused = s.quarantine(c.opening);
        EXPECT_EQ(refused.ok() ? "" : refused.error(), c.error) << c.what;
    }
    // A good stamp paired with a different database path is refused too.
    auto other_database =
        invoke("quarantine_corrupt_db",
               {{"expectedDbPath", "sqlite:" + (s.folder / "autre.db").string()}, {"opening", stamp}});
    EXPECT_EQ(other_database.ok() ? "" : other_database.error(), "appel_scope_changed");
    auto missing = invoke("quarantine_corrupt_db", {{"expectedDbPath", s.address}});
    // The exact text comes from the dispatcher's argument check, raised before the command runs.
    EXPECT_EQ(missing.error(), "invalid args `opening` for command `quarantine_corrupt_db`: missing field `opening`");
    // After every refusal above, nothing has been renamed.
    EXPECT_EQ(s.names(), std::vector<std::string>{"vantrel.db"});

    // Replaced by another file since the opening: the file seen is not the file there.
    const json fresh = s.opening();
    test_support::write_file(s.folder / "autre.db", "une autre");
    fs::rename(s.folder / "autre.db", s.folder / "vantrel.db");
    auto swapped = s.quarantine(fresh);
    EXPECT_EQ(swapped.ok() ? "" : swapped.error(), "appel_scope_changed");
    EXPECT_EQ(s.names(), std::vector<std::string>{"vantrel.db"});
}

TEST(Quarantine, NoDatabaseFileAnswersTheEmptyText) {
    Space s;
    // With no database file, quarantine succeeds with an empty name and creates nothing.
    auto answer = s.quarantine(s.opening());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), "");
    EXPECT_TRUE(s.names().empty());
}

// Two set-asides within one second keep both copies; a mark whose name is taken for any of the
// four files is not used.
TEST(Quarantine, ATakenNameIsNeverReplaced) {
    Space s;
    std::string first, second;
    // Both quarantines must land in the same second for the "-1" suffix to appear. The loop
    // retries up to three times and stops as soon as the second name starts with the first. If all
    // tries fail, the check below fails.
    for (int attempt = 0; attempt < 3; ++attempt) {  // the pair must fall within one second
        // Each attempt empties the folder, so leftovers from an earlier try cannot take names.
        for (const auto& e : fs::directory_iterator(s.folder)) fs::remove(e.path());
        test_support::write_file(s.folder / "vantrel.db", "copie 1");
        first = s.quarantine(s.opening()).value();
        test_support::write_file(s.folder / "vantrel.db", "copie 2");
        test_support::write_file(s.folder / "vantrel.db-journal", "journal 2");
        second = s.quarantine(s.opening()).value();
        if (second.rfind(first, 0) == 0) break;
    }
    // For example, a first name of "vantrel.db.corrupt-123" must give a second name of
    // "vantrel.db.corrupt-123-1". The first copy is kept, not replaced.
    EXPECT_EQ(second, first + "-1");
    EXPECT_EQ(test_support::read_file(s.folder / first), "copie 1");
    EXPECT_EQ(test_support::read_file(s.folder / second), "copie 2");
    // The mark includes the suffix: "123-1" gives "vantrel.db-journal.corrupt-123-1" for the
    // journal.
    const std::string mark = second.substr(std::string("vantrel.db.corrupt-").size());
    EXPECT_EQ(test_support::read_file(s.folder / ("vantrel.db-journal.corrupt-" + mark)), "journal 2");

    // A companion's name taken for the next few seconds moves the whole mark on.
    for (const auto& e : fs::directory_iterator(s.folder)) fs::remove(e.path());
    const long long now = static_cast<long long>(std::time(nullptr));
    // The shm names are taken for the current second and the next three, so any second this
    // quarantine runs in finds its plain mark blocked. The main file's own name is still free, yet
    // the whole mark moves to "-1".
    for (long long t = now; t < now + 4; ++t)
        test_support::write_file(s.folder / ("vantrel.db-shm.corrupt-" + std::to_string(t)), "ancienne");
    test_support::write_file(s.folder / "vantrel.db", "copie 3");
    test_support::write_file(s.folder / "vantrel.db-shm", "shm 3");
    const std::string third = s.quarantine(s.opening()).value();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(third, m, std::regex(R"(vantrel\.db\.corrupt-(\d+)-1)"))) << third;
    // The old shm copy under the plain mark is untouched, and the new shm goes under the suffixed
    // mark.
    EXPECT_EQ(test_support::read_file(s.folder / ("vantrel.db-shm.corrupt-" + m[1].str())), "ancienne");
    EXPECT_EQ(test_support::read_file(s.folder / ("vantrel.db-shm.corrupt-" + m[1].str() + "-1")), "shm 3");
}
