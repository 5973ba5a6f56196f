/*
 * Kills the identity migration of an old mail store at random moments and checks what each kill
 * leaves behind. kill_identity_migration builds one pristine store and registers a single space
 * whose database the harness works on. It then runs the migration once to completion, to time it
 * and to check the migrated shape. Each later round copies the pristine store back with
 * put_in_place, starts the harness through spawn_program and sends SIGKILL after a random delay
 * within that timed run. The round then counts whether the database holds the old shape or the new
 * one, and anything else becomes a fault in the CrashReport.
 */
#include "support/migration_crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "spaces/registry.hpp"
#include "support/mail_store_fixture.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace vantrel::test_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The redirections are set up before the spawn: standard input comes from `input`, standard output
// is truncated into `log` with mode 0644, and standard error goes to /dev/null. argv points into
// `words`, which must outlive posix_spawn. argv[0] is the harness path itself, run by path without
// a PATH search. A spawn error gives -1 rather than the error number.
int spawn_program(const fs::path& harness, const std::vector<std::string>& args, const fs::path& input,
                  const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {harness.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Removing the -wal, -shm and -journal companions first keeps a journal left by an earlier round
// from being applied to the fresh copy. copy_file with default options would throw if `db` were
// still there.
void put_in_place(const fs::path& pristine, const fs::path& db) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix);
    fs::copy_file(pristine, db);
}

namespace {

// Starts the harness on the migration, its output to `log`.
pid_t start(const fs::path& harness, const fs::path& log) {
    return spawn_program(harness, {"migrate_mails_to_identity_key", "{}"}, "/dev/null", log);
}

}  // namespace

// The pristine store gets `mails` rows, one in twenty a duplicate, so the migrated shape must hold
// mails - mails/20 messages: 950 for 1000 mails, and with integer division 39 mails expect no
// duplicate at all.
CrashReport kill_identity_migration(const fs::path& harness, int64_t mails, int rounds, unsigned seed) {
    CrashReport report;
    TempHome home;
    const fs::path pristine = home.home() / "pristine.db";
    build_database(pristine, {"old_mail_store.sql", "old_mail_store_rows.sql"}, mails);
    Outcome before = examine(pristine);
    const int64_t duplicates = mails / 20;

    const fs::path app = home.app_data();
    const fs::path db = app / "spaces/default/vantrel.db";
    fs::create_directories(db.parent_path());
    // A registry with one space, "default", at spaces/default is written so that the harness finds
    // the database at `db`; without it no round can run.
    if (!spaces::save(app,
                      spaces::Registry{
                          1, "default", {{"default", "École", "spaces/default", "t", std::nullopt, std::nullopt}}})) {
        report.faults.push_back("registre des espaces non écrit");
        return report;
    }
    const fs::path log = home.home() / "harness.log";

    // Every round must pass integrity_check and keep the child rows unchanged. The old shape
    // counts only with every original mail and only when the run may stop early; the new shape
    // counts only with the duplicates gone. A partial result, such as the new shape still holding
    // all 1000 mails, is a fault.
    auto check = [&](const std::string& round, bool must_finish) {
        const Outcome after = examine(db);
        if (!after.integrity_ok) report.faults.push_back(round + " : integrity_check en échec");
        if (after.children != before.children) report.faults.push_back(round + " : lignes enfants changées");
        if (after.old_shape && after.mails == before.mails && !must_finish)
            ++report.old_shape;
        else if (after.new_shape && after.mails == before.mails - duplicates)
            ++report.new_shape;
        else
            report.faults.push_back(round + " : ni l'ancienne forme complète ni la nouvelle (" +
                                    std::to_string(after.mails) + " messages)");
    };

    // The uninterrupted run is timed from just before the spawn to the reaped exit. It must exit
    // normally with status 0 and print exactly the ok answer.
    put_in_place(pristine, db);
    const auto started = Clock::now();
    pid_t pid = start(harness, log);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report.faults.push_back("la migration complète a échoué : " + read_file(log));
        return report;
    }
    report.whole_run_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (read_file(log) != "{\"ok\":true,\"value\":true}\n")
        report.faults.push_back("réponse inattendue : " + read_file(log));
    check("tour complet", true);
    // check counted the complete run as new shape; the counter is reset so that only killed rounds
    // are tallied.
    report.new_shape = 0;

    // The same seed gives the same sequence of kill delays, each uniform between 0 and the whole
    // run's milliseconds, so a failing round can be replayed.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0, report.whole_run_ms);
    for (int round = 1; round <= rounds; ++round) {
        put_in_place(pristine, db);
        pid = start(harness, log);
        if (pid < 0) {
            report.faults.push_back("harnais non démarré");
            break;
        }
        // The kill may land before the harness opened the database or after it finished, which is
        // why both shapes are accepted. waitpid reaps the child before the database is examined.
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(moment(random)));
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        check("tour " + std::to_string(round), false);
    }
    return report;
}

}  // namespace vantrel::test_support
