// The mail identity-key migration on an old mail store of 60,000 mails (bodies of about 4 KB,
// one in twenty a duplicate), against the sqlite3 shell running the plain rebuild of the same
// table (create, copy, drop, rename, indexes, full-text rebuild) on a copy. Prints the ratio
// (target: at most 2), the time the three one-off migrations take on the migrated file
// (target: under 100 ms, all answering false), then kills the migration at random moments
// twenty times and says what each kill left.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/migration_absences.hpp"
#include "commands/migration_mails_identity.hpp"
#include "commands/migration_mails_state.hpp"
#include "support/mail_store_fixture.hpp"
#include "support/migration_crash.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantrel;

namespace {

// Number of mails built into the pristine store, also passed to the kill harness so that it builds
// a store of the same size.
constexpr int64_t kMails = 60000;
constexpr int kRounds = 3;
// How many SIGKILL runs `kill_identity_migration` performs; the same number is printed in the
// summary line.
constexpr int kKills = 20;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so the caller's timings stay unsorted; {30, 10, 20} sorts to {10, 20,
// 30} and index 1 gives 20, and with an even count it picks the upper middle value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The plain rebuild of `mails` from its own definition, as one sqlite3 script.
std::string plain_rebuild_script(const fs::path& file) {
    db::Connection conn = test_support::open_plain(file);
    std::string definition =
        test_support::text_of(conn, "SELECT sql FROM sqlite_master WHERE type='table' AND name='mails'");
    // Replaces everything before the first parenthesis, so `CREATE TABLE mails (id ...` becomes
    // `CREATE TABLE mails_rebuild (id ...` with identical columns in the same order, which `SELECT
    // *` relies on.
    definition.replace(0, definition.find('('), "CREATE TABLE mails_rebuild ");
    std::string script = "PRAGMA legacy_alter_table = ON;\nPRAGMA foreign_keys = OFF;\nBEGIN;\n" + definition + ";\n" +
                         "INSERT INTO mails_rebuild SELECT * FROM mails;\nDROP TABLE mails;\n" +
                         "ALTER TABLE mails_rebuild RENAME TO mails;\n";
    // Dropping `mails` also drops its indexes and triggers, so their definitions are read now and
    // replayed after the rename; `sql IS NOT NULL` skips the automatic indexes, which the new
    // table's definition recreates.
    auto stmt = conn.prepare(
        "SELECT sql FROM sqlite_master WHERE tbl_name='mails' AND type IN ('index','trigger') AND sql IS NOT NULL");
    while (stmt.value().step().value()) script += std::string(stmt.value().column_text(0)) + ";\n";
    // The full-text index is rebuilt inside the same transaction, so the timed peer does the whole
    // rebuild or nothing.
    return script + "INSERT INTO mails_fts(mails_fts) VALUES('rebuild');\nCOMMIT;\n";
}

// Stdin is the script and stdout is discarded; with `-bail` the first failing statement makes
// sqlite3 exit non-zero, and a failed spawn, a signal or any non-zero exit returns false.
bool run_sqlite3(const fs::path& file, const fs::path& script) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "sqlite3", path = file.string(), bail = "-bail";
    char* argv[] = {program.data(), bail.data(), path.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes the target and its WAL and shared-memory files first, so a `-wal` left by the previous
// round cannot be replayed into the new copy, and `copy_file` does not fail on an existing file.
void fresh_copy(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
    fs::copy_file(from, to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        // Exits with 2 when the path of the command binary, needed only by the kill harness, is
        // missing.
        std::fprintf(stderr, "usage : %s CHEMIN/vantrel-cmd\n", argv[0]);
        return 2;
    }
    test_support::TempHome home;
    const fs::path pristine = home.home() / "pristine.db", ours = home.home() / "ours.db",
                   shell = home.home() / "shell.db", script = home.home() / "rebuild.sql";
    auto built = Clock::now();
    test_support::build_database(pristine, {"old_mail_store.sql", "old_mail_store_rows.sql"}, kMails);
    std::printf("migration mails identity_key : %lld messages, %.1f Mo, base construite en %.0f ms\n",
                static_cast<long long>(kMails), fs::file_size(pristine) / 1e6, ms_since(built));

    std::vector<double> migration, rebuild;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts from the pristine file, because on an already migrated copy the
        // migration answers false and would have nothing to time.
        fresh_copy(pristine, ours);
        // The interface runs the absences first; that one is not timed here.
        if (auto absences = migration_absences::run_absences_drop_mail_unique(ours); !absences) {
            std::fprintf(stderr, "absences : %s\n", absences.error().c_str());
            return 1;
        }
        auto start = Clock::now();
        auto migrated = migration_mails_identity::run_mails_identity_migration(ours);
        migration.push_back(ms_since(start));
        // A false value means the migration found nothing to do; on a pristine old-shape store
        // that counts as failure, as an error does.
        if (!migrated || !migrated.value()) {
            std::fprintf(stderr, "migration : %s\n", migrated ? "rien à faire ?" : migrated.error().c_str());
            return 1;
        }
        fresh_copy(pristine, shell);
        // The script is generated before the clock starts, so only the sqlite3 run (its process
        // start included) is timed.
        std::ofstream(script) << plain_rebuild_script(shell);
        start = Clock::now();
        if (!run_sqlite3(shell, script)) {
            std::fprintf(stderr, "sqlite3 a échoué\n");
            return 1;
        }
        rebuild.push_back(ms_since(start));
    }
    const double ours_ms = median(migration), shell_ms = median(rebuild), ratio = ours_ms / shell_ms;
    std::printf("  migration : %.0f ms   reconstruction simple (sqlite3) : %.0f ms   rapport : %.2f   cible ≤ 2 : %s\n",
                ours_ms, shell_ms, ratio, ratio <= 2 ? "tenue" : "MANQUÉE");

    // Runs once, untimed, so that all three migrations have been applied before their re-runs are
    // measured.
    if (auto state = migration_mails_state::run_mails_state_check_migration(ours); !state) {
        std::fprintf(stderr, "état : %s\n", state.error().c_str());
        return 1;
    }
    std::vector<double> again;
    bool all_false = true;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        auto a = migration_absences::run_absences_drop_mail_unique(ours);
        auto i = migration_mails_identity::run_mails_identity_migration(ours);
        auto s = migration_mails_state::run_mails_state_check_migration(ours);
        again.push_back(ms_since(start));
        // Holds only if every call, in every one of the five rounds, succeeded and answered false.
        all_false = all_false && a && !a.value() && i && !i.value() && s && !s.value();
    }
    const double three = median(again);
    std::printf("  les trois migrations sur la base migrée : %.1f ms, %s   cible < 100 ms : %s\n", three,
                all_false ? "toutes « false »" : "RÉPONSE INATTENDUE", three < 100 && all_false ? "tenue" : "MANQUÉE");

    // Seed 2024 makes the kill moments repeatable; only the faults decide the exit code, while the
    // ratio and the 100 ms target are printed but do not fail the run.
    const auto report = test_support::kill_identity_migration(argv[1], kMails, kKills, 2024);
    std::printf(
        "  %d arrêts par SIGKILL (tour complet : %.0f ms) : %d ancienne forme intacte, %d nouvelle forme, %zu "
        "défaut(s)\n",
        kKills, report.whole_run_ms, report.old_shape, report.new_shape, report.faults.size());
    for (const auto& fault : report.faults) std::printf("    %s\n", fault.c_str());
    return report.faults.empty() ? 0 : 1;
}
