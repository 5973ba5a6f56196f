// What the writers' benchmarks share: a throw-away home with the application's set-up steps the
// writers rely on (application data, the schools registry, the command table), a command sent
// through the router as the page sends it, and the sqlite3 tool timed on a script.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "bridge/router.hpp"
#include "spaces/registry.hpp"
#include "support/invoke.hpp"

extern char** environ;

namespace vantrel::bench {

[[noreturn]] inline void fail(const std::string& bench, const std::string& why) {
    std::fprintf(stderr, "%s : %s\n", bench.c_str(), why.c_str());
    std::exit(1);
}

struct Home {
    std::filesystem::path work;  // removed by the caller at the end
    std::filesystem::path app;
    spaces::SpaceEntry space;
};

// A new HOME with the set-up the writers rely on; the credential store's walk is left out so
// that it does not run during the measure.
inline Home writer_home(const std::string& bench) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail(bench, "mkdtemp");
    Home home{pattern, {}, {}};
    setenv("HOME", home.work.c_str(), 1);
    setenv("XDG_DATA_HOME", (home.work / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.work / ".config").c_str(), 1);
    setup::prepare_process();
    setup::register_commands();
    const auto app = setup::prepare_application_data();
    if (!app) fail(bench, "pas de dossier de données");
    setup::prepare_spaces(*app);
    auto registry = spaces::load_registry(*app, false);
    if (!registry) fail(bench, registry.error());
    home.app = *app;
    home.space = spaces::active_entry(registry.value());
    return home;
}

using test_support::invoke;

// Milliseconds of `sqlite3 -bail DB < SCRIPT`, the process start included.
inline double time_sqlite3(const std::string& bench, const std::filesystem::path& db, const std::filesystem::path& script) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>("sqlite3"), const_cast<char*>("-bail"), const_cast<char*>(db.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) fail(bench, "sqlite3 introuvable");
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(bench, "sqlite3 a échoué");
    return ms;
}

}  // namespace vantrel::bench
