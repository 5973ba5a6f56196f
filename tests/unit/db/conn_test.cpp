#include "db/conn.hpp"
#include "spaces/db_path.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "spaces/registry.hpp"
#include "support/settings_db.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The sqlite3 command-line shell holding an exclusive lock on `db` for `seconds`; answers once
// the lock is taken.
class LockHolder {
public:
    // Forks a child that execs the sqlite3 shell with statements that begin an exclusive
    // transaction, write a row into table t, touch the marker through .shell, sleep, and commit.
    // The parent polls for the marker every 5 ms, so the constructor returns only once the lock is
    // held. If the child ends first, for example with 127 when exec fails, it throws instead of
    // waiting forever.
    LockHolder(const fs::path& db, int seconds) {
        const fs::path marker = db.parent_path() / "verrou-pris";
        // A marker left by an earlier holder would end the wait loop before this child has locked.
        fs::remove(marker);
        pid_ = fork();
        if (pid_ == 0) {
            // A process group of its own lets the destructor kill the shell and the sleep it
            // spawned with one signal.
            setpgid(0, 0);
            const std::string touch = ".shell touch '" + marker.string() + "'";
            const std::string sleep = ".shell sleep " + std::to_string(seconds);
            execlp("sqlite3", "sqlite3", db.c_str(), "BEGIN EXCLUSIVE;", "INSERT INTO t VALUES (1);", touch.c_str(),
                   sleep.c_str(), "COMMIT;", static_cast<char*>(nullptr));
            _exit(127);
        }
        while (!fs::exists(marker)) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("sqlite3 ended before locking");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~LockHolder() {
        // The negative pid signals the whole group, so the .shell sleep dies too and the lock goes
        // away without a commit. waitpid then reaps the shell.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

// A database still in rollback-journal mode.
fs::path journal_db(const fs::path& dir) {
    // Creating table t gives LockHolder's INSERT a target. The file stays in rollback-journal
    // mode, so opening it must switch to WAL, and that switch needs the lock.
    const fs::path db = dir / "vantrel.db";
    test_support::run_sql(db, "CREATE TABLE t (x);");
    return db;
}

std::string pragma(sync_bulk::Connection& c, const char* name) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(c.get(), (std::string("PRAGMA ") + name).c_str(), -1, &stmt, nullptr);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(SyncBulkConn, OpenModes) {
    test_support::TempHome home;
    const fs::path db = home.home() / "vantrel.db";
    // A missing file is refused with "database_missing" and, as the check below shows, is not
    // created.
    auto missing = sync_bulk::open_existing_conn(db);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "database_missing");
    EXPECT_FALSE(fs::exists(db));

    auto created = sync_bulk::open_conn(db);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(pragma(created.value(), "journal_mode"), "wal");
    EXPECT_EQ(pragma(created.value(), "foreign_keys"), "1");
    EXPECT_EQ(pragma(created.value(), "synchronous"), "1");
    // busy_timeout is in milliseconds, so this 20000 is the 20 s budget the lock tests measure
    // against.
    EXPECT_EQ(pragma(created.value(), "busy_timeout"), "20000");

    // open_conn does not create a missing parent folder, and the error carries the "open db: "
    // prefix.
    auto bad_folder = sync_bulk::open_conn(home.home() / "absent" / "vantrel.db");
    ASSERT_FALSE(bad_folder.ok());
    EXPECT_TRUE(bad_folder.error().starts_with("open db: ")) << bad_folder.error();

    test_support::write_file(home.home() / "pas-une-base.db", std::string(4096, 'x'));
    auto damaged = sync_bulk::open_existing_conn(home.home() / "pas-une-base.db");
    ASSERT_FALSE(damaged.ok());
    EXPECT_TRUE(damaged.error().starts_with("PRAGMA WAL/sync/fk: ")) << damaged.error();
}

TEST(SyncBulkConn, WriteTransactionsRollBackUnlessCommitted) {
    test_support::TempHome home;
    const fs::path db = home.home() / "vantrel.db";
    auto c = sync_bulk::open_conn(db);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(c.value().exec("CREATE TABLE t (x)").ok());
    {
        // tx goes out of scope at the end of the block without commit, so the row 1 must be rolled
        // back.
        auto tx = sync_bulk::begin_write_tx(c.value());
        ASSERT_TRUE(tx.ok()) << tx.error();
        ASSERT_TRUE(c.value().exec("INSERT INTO t VALUES (1)").ok());
    }
    {
        auto tx = sync_bulk::begin_write_tx(c.value());
        ASSERT_TRUE(tx.ok()) << tx.error();
        ASSERT_TRUE(c.value().exec("INSERT INTO t VALUES (2)").ok());
        ASSERT_TRUE(tx.value().commit().ok());
    }
    sqlite3_stmt* stmt = nullptr;
    // group_concat yields "2" only if the first insert was undone and the second kept.
    sqlite3_prepare_v2(c.value().get(), "SELECT group_concat(x) FROM t", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "2");
    sqlite3_finalize(stmt);
}

TEST(SyncBulkConn, ConfigurationWaitsForAShortLock) {
    test_support::TempHome home;
    const fs::path db = journal_db(home.home());
    // A 3 s hold is under the 20 s busy timeout, so the open waits, then switches to WAL. The 2 to
    // 10 s bounds show it waited instead of failing at once.
    LockHolder lock(db, 3);
    const auto start = Clock::now();
    auto c = sync_bulk::open_existing_conn(db);
    const double waited = seconds_since(start);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_GT(waited, 2.0);
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(pragma(c.value(), "journal_mode"), "wal");
    EXPECT_EQ(pragma(c.value(), "busy_timeout"), "20000");
}

TEST(SyncBulkConn, ConfigurationGivesUpAfterTheBudget) {
    test_support::TempHome home;
    const fs::path db = journal_db(home.home());
    // A 25 s hold outlasts the 20 s budget, so the open must fail on its own at about 20 s.
    LockHolder lock(db, 25);
    const auto start = Clock::now();
    auto c = sync_bulk::open_existing_conn(db);
    const double waited = seconds_since(start);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "PRAGMA WAL/sync/fk: database is locked");
    EXPECT_GT(waited, 19.0);
    EXPECT_LT(waited, 24.5);  // before the holder lets go: the open gave up by itself
}

TEST(SyncBulkConn, OpenedDatabasePath) {
    // Cases show a relative sqlite: name is accepted only when it is exactly vantrel.db, which
    // resolves under base. Absolute paths pass unchanged. Other names, the "./" form, an empty
    // path, other schemes and bare paths give backup_scope_changed.
    const fs::path base = "/config/app";
    struct Case {
        std::string address, expected;  // empty: refused
    } cases[] = {
        {"sqlite:vantrel.db", "/config/app/vantrel.db"},
        {"sqlite:/data/spaces/x/vantrel.db", "/data/spaces/x/vantrel.db"},
        {"sqlite:autre.db", ""},
        {"sqlite:./vantrel.db", ""},
        {"sqlite:", ""},
        {"file:/data/vantrel.db", ""},
        {"/data/vantrel.db", ""},
    };
    for (const auto& c : cases) {
        auto r = sync_bulk::opened_database_path(c.address, base);
        // An empty expected marks an address that must be refused.
        if (c.expected.empty()) {
            ASSERT_FALSE(r.ok()) << c.address;
            EXPECT_EQ(r.error(), "backup_scope_changed");
        } else {
            ASSERT_TRUE(r.ok()) << c.address;
            EXPECT_EQ(r.value(), fs::path(c.expected));
        }
    }
}

TEST(SyncBulkConn, OnlyTheActiveSpaceDatabaseIsAccepted) {
    test_support::TempHome home;
    const fs::path app = home.app_data(), config = home.home() / ".config/app";
    spaces::Registry r{1, "a", {{"a", "A", "spaces/a", "t", std::nullopt, std::nullopt},
                                {"b", "B", "spaces/b", "t", std::nullopt, std::nullopt}}};
    ASSERT_TRUE(spaces::save(app, r).ok());
    test_support::write_settings_db(app / "spaces/a", {});
    test_support::write_settings_db(app / "spaces/b", {});
    fs::create_directory_symlink(app / "spaces/a", home.home() / "lien");
    const auto canonical_a = fs::canonical(app / "spaces/a/vantrel.db");
    // filter optionally names the space id the address must belong to.
    auto check = [&](const std::string& address, std::optional<std::string> filter = std::nullopt) {
        return sync_bulk::resolve_registered_db_path_in(app, config, address, filter);
    };

    auto direct = check("sqlite:" + (app / "spaces/a/vantrel.db").string());
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_EQ(direct.value(), canonical_a);
    // The path goes through the "lien" symlink and still resolves to the canonical file, so links
    // are followed before the comparison.
    auto linked = check("sqlite:" + (home.home() / "lien/vantrel.db").string(), "a");
    ASSERT_TRUE(linked.ok()) << linked.error();
    EXPECT_EQ(linked.value(), canonical_a);

    // Space b is registered but "a" is active, so b's file is refused even when filtered to "b",
    // as is a's file filtered to "b". A file or folder that does not exist gives database_missing,
    // as does the bare vantrel.db name, since nothing was written under config. Other relative
    // names and non-sqlite schemes give database_scope_changed.
    struct Case {
        std::string address;
        std::optional<std::string> filter;
        std::string expected;
    } refused[] = {
        {"sqlite:" + (app / "spaces/b/vantrel.db").string(), std::nullopt, "database_scope_changed"},  // registered, inactive
        {"sqlite:" + (app / "spaces/b/vantrel.db").string(), "b", "database_scope_changed"},
        {"sqlite:" + (app / "spaces/a/vantrel.db").string(), "b", "database_scope_changed"},
        {"sqlite:" + (app / "spaces/c/vantrel.db").string(), std::nullopt, "database_missing"},
        {"sqlite:" + (app / "spaces/a").string(), std::nullopt, "database_missing"},  // a folder
        {"sqlite:vantrel.db", std::nullopt, "database_missing"},
        {"sqlite:relatif.db", std::nullopt, "database_scope_changed"},
        {"mysql:" + (app / "spaces/a/vantrel.db").string(), std::nullopt, "database_scope_changed"},
    };
    for (const auto& c : refused) {
        auto result = check(c.address, c.filter);
        ASSERT_FALSE(result.ok()) << c.address;
        EXPECT_EQ(result.error(), c.expected) << c.address << " " << c.filter.value_or("-");
    }
    // Resolving an address must not create the folder it names.
    EXPECT_FALSE(fs::exists(app / "spaces/c"));

    // Two spaces at the application-data folder name one file: ambiguous unless filtered.
    spaces::Registry twins{1, "x", {{"x", "X", std::nullopt, "t", std::nullopt, std::nullopt},
                                    {"y", "Y", "  ", "t", std::nullopt, std::nullopt}}};
    // x has no folder and y only blanks, so both land on the app-data root, and x is active.
    // Filtering to y still fails because y is not the active space.
    ASSERT_TRUE(spaces::save(app, twins).ok());
    test_support::write_settings_db(app, {});
    const std::string root = "sqlite:" + (app / "vantrel.db").string();
    EXPECT_EQ(check(root).error(), "database_scope_changed");
    EXPECT_TRUE(check(root, "x").ok());
    EXPECT_EQ(check(root, "y").error(), "database_scope_changed");
}
