/*
 * Checks two things. First, how the registry is rebuilt from the disk when spaces.json is missing
 * or unparsable. Second, the move of the historical root database and attachments into
 * spaces/default, by `migrate_default_into_own_dir` or at start-up by `setup::prepare_spaces`.
 * Each test lays out databases and files in a temporary home, runs one step and compares the
 * registry, the files and the exact lines written to standard error. The migration tests require
 * it either to finish or to put every file back, and to wait while another holder has the
 * installation pin.
 */
#include "spaces/rebuild.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/setup.hpp"
#include "support/appel_pin.hpp"
#include "support/settings_db.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

void set_mtime(const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); }

// Runs `work` and answers what it wrote on standard error.
template <class F>
std::string stderr_of(F work) {
    // Assertions inside `work` only return from the lambda, so the capture is always ended and the
    // text returned.
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(SpacesRebuild, RootDatabaseGetsTheDefaultRegistryThenMovesIntoItsFolder) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    test_support::write_settings_db(app, {{"school_name", "École Jules Ferry"}});
    test_support::write_file(app / "attachments" / "piece.pdf", "pdf");

    // With only a root database, loading gives the default registry named "Mon école", with no
    // dir, and does not move anything.
    auto r = spaces::load_registry(app, true);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.value().spaces.size(), 1u);
    EXPECT_EQ(r.value().spaces[0].name, "Mon école");  // not the school name: the default registry
    EXPECT_FALSE(r.value().spaces[0].dir);

    // Start-up does the move and logs one line; the database and attachments leave the root for
    // spaces/default.
    const std::string log = stderr_of([&] { setup::prepare_spaces(app); });
    EXPECT_EQ(log, "[spaces] école historique descendue dans son dossier\n");
    EXPECT_FALSE(fs::exists(app / "vantrel.db"));
    EXPECT_FALSE(fs::exists(app / "attachments"));
    EXPECT_TRUE(fs::exists(app / "spaces/default/vantrel.db"));
    EXPECT_EQ(test_support::read_file(app / "spaces/default/attachments/piece.pdf"), "pdf");
    auto after = spaces::load_registry(app, false);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after.value().spaces[0].dir, "spaces/default");

    // Once done, nothing is left to do and nothing is written.
    auto again = spaces::migrate_default_into_own_dir(app);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value());
}

TEST(SpacesRebuild, UnparsableRegistryIsRebuiltFromTheDisk) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    test_support::write_settings_db(app, {{"school_name", "  École du Parc  "}});
    // The unparsable file is set aside as a corrupt copy. The name is taken from the trimmed
    // school_name, and the rebuilt active entry gets a last opened stamp.
    test_support::write_file(app / "spaces.json", "{pas du json");
    std::string log = stderr_of([&] {
        auto r = spaces::load_registry(app, true);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r.value().spaces.size(), 1u);
        EXPECT_EQ(r.value().active, "default");
        EXPECT_EQ(r.value().spaces[0].name, "École du Parc");
        EXPECT_FALSE(r.value().spaces[0].dir);
        EXPECT_TRUE(r.value().spaces[0].last_opened_at);
    });
    EXPECT_TRUE(log.starts_with("[spaces] registre illisible mis de côté (spaces.json.corrupt-")) << log;
    EXPECT_TRUE(log.ends_with(") ; reconstruit depuis le disque : 1 école(s), active = base modifiée le plus récemment\n"))
        << log;
}

TEST(SpacesRebuild, EntriesAreSortedAndTheNewestDatabaseIsActive) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    test_support::write_settings_db(app / "spaces/B", {});
    test_support::write_settings_db(app / "spaces/A", {{"school_name", "École A"}});
    // A folder counts as a space only if it holds a database; an empty folder and a plain file are
    // skipped.
    fs::create_directories(app / "spaces/empty");         // no database: ignored
    test_support::write_file(app / "spaces/file", "x");  // not a folder: ignored
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* s : {"A", "B"}) {
        // Without a log file, each database's own modification time decides; both get the same
        // time, making a tie.
        fs::remove(app / "spaces" / s / "vantrel.db-wal");
        set_mtime(app / "spaces" / s / "vantrel.db", t);
    }
    // Entries come out sorted by folder name. A database without school_name is named "École
    // retrouvée", and only the active entry gets a last opened stamp.
    auto tie = spaces::reconstruire_depuis_le_disque(app);
    ASSERT_TRUE(tie);
    ASSERT_EQ(tie->spaces.size(), 2u);
    EXPECT_EQ(tie->spaces[0].id, "A");
    EXPECT_EQ(tie->spaces[0].name, "École A");
    EXPECT_EQ(tie->spaces[0].dir, "spaces/A");
    EXPECT_EQ(tie->spaces[1].name, "École retrouvée");
    EXPECT_EQ(tie->active, "B");  // a tie goes to the last in order
    EXPECT_TRUE(tie->spaces[1].last_opened_at);
    EXPECT_FALSE(tie->spaces[0].last_opened_at);

    // A write-ahead log newer than everything else makes its space the active one.
    test_support::write_file(app / "spaces/A/vantrel.db-wal", "");
    // The log file's time counts as the space's time, so "A" wins by five minutes.
    set_mtime(app / "spaces/A/vantrel.db-wal", t + std::chrono::minutes(5));
    EXPECT_EQ(spaces::reconstruire_depuis_le_disque(app)->active, "A");

    // A missing registry with space folders keeps the rebuilt registry and says so.
    std::string log = stderr_of([&] {
        auto r = spaces::load_registry(app, true);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value().spaces.size(), 2u);
    });
    EXPECT_EQ(log, "[spaces] registre absent alors que des écoles existent sur disque : reconstruit (2 école(s))\n");
}

TEST(SpacesRebuild, TheRootDatabaseWinsOverSpacesDefault) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    // With databases at the root and in spaces/default, the root wins; the entry keeps id
    // "default" with no dir, and a warning is logged.
    test_support::write_settings_db(app, {});
    test_support::write_settings_db(app / "spaces/default", {});
    std::optional<spaces::Registry> r;
    std::string log = stderr_of([&] { r = spaces::reconstruire_depuis_le_disque(app); });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->spaces.size(), 1u);
    EXPECT_EQ(r->spaces[0].id, "default");
    EXPECT_FALSE(r->spaces[0].dir);
    EXPECT_EQ(log, "[spaces] reconstruction : une base existe à la racine ET dans spaces/default ; la racine fait foi\n");
    // A folder with no database gives no registry at all.
    EXPECT_FALSE(spaces::reconstruire_depuis_le_disque(home.home() / "vide"));
}

TEST(SpacesRebuild, MigrationConflictPutsEverythingBack) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    ASSERT_TRUE(spaces::load_registry(app, true).ok());
    test_support::write_file(app / "vantrel.db", "db");
    test_support::write_file(app / "vantrel.db-shm", "shm");
    test_support::write_file(app / "vantrel.db-wal", "wal racine");
    test_support::write_file(app / "attachments/a.txt", "a");
    // The target already holds a log file, so the move stops at that name. Whatever was moved
    // before the clash is moved back, and neither copy is overwritten.
    test_support::write_file(app / "spaces/default/vantrel.db-wal", "wal cible");
    auto r = spaces::migrate_default_into_own_dir(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "« vantrel.db-wal » existe des deux côtés : migration interrompue, rien n'a été écrasé");
    EXPECT_EQ(test_support::read_file(app / "attachments/a.txt"), "a");
    EXPECT_EQ(test_support::read_file(app / "vantrel.db-shm"), "shm");
    EXPECT_EQ(test_support::read_file(app / "vantrel.db-wal"), "wal racine");
    EXPECT_EQ(test_support::read_file(app / "spaces/default/vantrel.db-wal"), "wal cible");
    EXPECT_FALSE(fs::exists(app / "spaces/default/attachments"));
    // The registry is not updated, so the default entry still has no dir.
    EXPECT_FALSE(spaces::load_registry(app, false).value().spaces[0].dir);
}

TEST(SpacesRebuild, MigrationPutsTheFilesBackWhenTheRegistryCannotBeWritten) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    ASSERT_TRUE(spaces::load_registry(app, true).ok());
    test_support::write_file(app / "vantrel.db", "db");
    test_support::write_file(app / "attachments/a.txt", "a");
    // The move itself succeeds, but the registry write then fails, so the files go back to the
    // root and spaces/default has no database.
    fs::create_directories(app / "spaces.json.tmp");  // the registry write fails
    auto r = spaces::migrate_default_into_own_dir(app);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("create spaces.json.tmp: ")) << r.error();
    EXPECT_EQ(test_support::read_file(app / "vantrel.db"), "db");
    EXPECT_EQ(test_support::read_file(app / "attachments/a.txt"), "a");
    EXPECT_FALSE(fs::exists(app / "spaces/default/vantrel.db"));

    fs::remove(app / "spaces.json.tmp");
    // With the obstacle removed, the same call completes and answers true.
    auto retried = spaces::migrate_default_into_own_dir(app);
    ASSERT_TRUE(retried.ok()) << retried.error();
    EXPECT_TRUE(retried.value());
    EXPECT_EQ(test_support::read_file(app / "spaces/default/vantrel.db"), "db");
}

TEST(SpacesRebuild, MigrationWaitsForAFreeInstallation) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    ASSERT_TRUE(spaces::load_registry(app, true).ok());
    test_support::write_file(app / "vantrel.db", "db");
    // While another holder has the pin, the move answers "appel_scope_busy" and touches nothing.
    auto shared = test_support::hold_pin(app);
    ASSERT_TRUE(shared.ok()) << shared.error();
    auto r = spaces::migrate_default_into_own_dir(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "appel_scope_busy");
    EXPECT_TRUE(fs::exists(app / "vantrel.db"));
    EXPECT_FALSE(fs::exists(app / "spaces/default"));

    // No "default" entry without a folder: nothing to migrate, no lease asked for.
    spaces::Registry other{1, "x", {{"x", "X", "spaces/x", "t", std::nullopt, std::nullopt},
                                    {"default", "D", "  ", "t", std::nullopt, std::nullopt}}};
    shared.value().release();
    ASSERT_TRUE(spaces::save(app, other).ok());
    fs::create_directories(app / "spaces/x");
    auto again = test_support::hold_pin(app);
    ASSERT_TRUE(again.ok()) << again.error();
    // With the pin held again, the call still answers ok(false): it finds nothing to move before
    // it asks for the pin.
    auto none = spaces::migrate_default_into_own_dir(app);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none.value());
}

TEST(SpacesRebuild, StartUpReportsAnUnavailableRegistry) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    // A folder named spaces.json cannot be read. Start-up logs the registry as unavailable, then
    // logs the deferred migration with the same reason, and goes on.
    fs::create_directories(app / "spaces.json");
    const std::string log = stderr_of([&] { setup::prepare_spaces(app); });
    const std::string reason = "lecture de spaces.json impossible : ";
    EXPECT_TRUE(log.starts_with("[spaces] registre indisponible : " + reason)) << log;
    EXPECT_NE(log.find("\n[spaces] migration de disposition différée : " + reason), std::string::npos) << log;
}
