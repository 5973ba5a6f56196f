// Serving every file of the real interface bundle once, installed as a disk bundle in a
// temporary home and asked through the interface URI scheme's bridge (blocking pool and
// bundle-state lock included), against `cat` of the same files. Prints the ratio and whether
// the serving time stays within twice the time of `cat` plus one millisecond per file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ota/asset_bridge.hpp"
#include "config/app_config.hpp"
#include "ota/state.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantrel;

namespace {

constexpr int kRounds = 25;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One run of `cat FILES… > /dev/null`, in milliseconds.
double time_cat(const std::vector<std::string>& files) {
    std::vector<char*> argv{const_cast<char*>("cat")};
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("cat");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cat a échoué\n");
        std::exit(1);
    }
    return ms;
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path home = pattern;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);

    const std::string version = config::current().version_text;
    const fs::path bundle = home / ".local/share" / config::kIdentifier / "ui" / "bundles" / version;
    fs::create_directories(bundle);
    fs::copy(VANTREL_UI_DIST_DIR, bundle, fs::copy_options::recursive);
    if (!ota::write_state({version, std::nullopt, 0}).ok()) return 1;

    std::vector<std::string> uris, files;
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), bundle).generic_string();
        uris.push_back(std::string(config::kUiOrigin) + "/" + relative);
        files.push_back(entry.path().string());
        bytes += entry.file_size();
    }

    // The first request makes the boot choice; `cat` once to fill the page cache.
    if (asset_bridge::serve(http::Request{"GET", uris.front(), {}, {}}).status != 200) return 1;
    (void)time_cat(files);

    std::vector<double> serve_ms, cat_ms;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (const auto& uri : uris) {
            auto response = asset_bridge::serve(http::Request{"GET", uri, {}, {}});
            if (response.status != 200) {
                std::fprintf(stderr, "réponse %d pour %s\n", response.status, uri.c_str());
                return 1;
            }
        }
        serve_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cat_ms.push_back(time_cat(files));
    }
    fs::remove_all(home);

    const double serve = median(serve_ms), cat = median(cat_ms);
    const double budget = 2 * cat + 1.0 * static_cast<double>(uris.size());
    std::printf("service des assets du bundle disque : %zu fichiers, %llu octets, médiane de %d tours\n", uris.size(),
                static_cast<unsigned long long>(bytes), kRounds);
    std::printf("  en processus : %.3f ms   cat : %.3f ms   rapport : %.2f\n", serve, cat, serve / cat);
    std::printf("  cible (2 × cat + 1 ms par fichier = %.3f ms) : %s\n", budget, serve <= budget ? "tenue" : "MANQUÉE");
    return 0;
}
