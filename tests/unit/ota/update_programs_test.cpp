// The two updaters as the test variant of the command harness runs them, and killed with
// SIGKILL at random moments: "state.json" always reads and the next start serves the previous
// interface or the whole new one; a copy of the harness replaced by the updater plug-in is
// always byte for byte the old or the new release. The harness copies are stripped, so that
// each run stays cheap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "ota/state.hpp"
#include "support/bundle_fixture.hpp"
#include "support/update_server.hpp"
#include "support/zip_builder.hpp"
#include "util/subprocess.hpp"

#if !defined(VANTREL_TEST_CMD)
#error "VANTREL_TEST_CMD must name the test harness"
#endif

// Lets posix_spawn hand this process's environment to the child unchanged.
extern char** environ;

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Number of kill runs in each random test; each run starts from a known state.
constexpr int kRuns = 100;

// The harness prints one JSON document per line. json::parse throws on any line that is not JSON,
// which fails the test.
std::vector<json> lines_of(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// Runs `program` with `args` (output to /dev/null), kills it with SIGKILL after `delay` unless it
// ended first, and reaps it. True when it was still running when killed.
bool run_and_kill(const std::string& program, const std::vector<std::string>& args, std::chrono::microseconds delay) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All three standard streams go to /dev/null, so nothing has to read the child's output while
    // the test sleeps.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure through its return value, and a non-zero value means no child
    // exists to kill.
    if (spawned != 0) throw std::runtime_error("posix_spawn " + program);
    std::this_thread::sleep_for(delay);
    // kill also succeeds on a child that has exited but has not yet been reaped, so its result
    // alone does not prove the child was still running.
    const bool killed = ::kill(pid, SIGKILL) == 0;
    int status = 0;
    // waitpid is retried when a signal interrupts it; reaping keeps a zombie from being left
    // behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit the child reached by itself is not signalled, so such a run counts as not killed.
    return killed && WIFSIGNALED(status);
}

// How long a run takes when nothing stops it, to spread the kills over its whole life.
std::chrono::microseconds duration_of(const std::string& program, const std::vector<std::string>& args) {
    // The time includes process start-up. This uninterrupted run also performs the update, which
    // the callers check right after it.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = subprocess::run(program, args, std::chrono::seconds(60));
    EXPECT_TRUE(outcome.succeeded()) << outcome.out << outcome.err;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

std::mt19937 seeded(uint32_t& seed) {
    // The seed is written back through the reference and printed, and every assertion message
    // repeats it so a failing run can be traced to its seed.
    seed = std::random_device{}();
    std::cout << "graine des instants d'arrêt : " << seed << std::endl;
    return std::mt19937(seed);
}

// A stripped copy of the test harness in `dir`, and the same program with bytes appended
// (still a program): the two releases the updater swaps.
struct Releases {
    fs::path exe;
    std::string a, b;
    explicit Releases(const fs::path& dir) : exe(dir / "vantrel-cmd") {
        fs::create_directories(dir);
        // strip -o writes a stripped copy of VANTREL_TEST_CMD to exe. The constructor throws if it
        // fails, because without it there are no releases to swap.
        auto stripped = subprocess::run("strip", {"-o", exe.string(), VANTREL_TEST_CMD}, std::chrono::seconds(60));
        if (!stripped.succeeded()) throw std::runtime_error("strip : " + stripped.err);
        a = read_file(exe);
        // The explicit length of 18 covers the leading NUL, the 16 letters and the newline;
        // without it the string would stop at the NUL and append nothing.
        b = a + std::string("\0version suivante\n", 18);
    }
};

// Only version 2.1.0 for linux-x86_64 is announced; each test supplies the url and signature,
// which lets it point at a tampered, foreign-key or non-HTTPS download.
json release_manifest(const std::string& url, const std::string& signature) {
    return {{"version", "2.1.0"},
            {"notes", "n"},
            {"pub_date", "2026-01-05T10:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", url}}}}}};
}

// Command names alternate with their JSON arguments: a check, then download_and_install of
// resource 1.
const std::vector<std::string> kUpdateArgs = {"plugin:updater|check", "{}", "plugin:updater|download_and_install",
                                              R"({"rid":1})"};

}  // namespace

TEST(UpdatePrograms, TheUpdaterPluginReplacesTheRunningProgramAndTellsItsProgress) {
    UpdateServer server;
    Releases releases(server.peers.home.home() / "app");
    const std::string sig_b = server.put("/rel/b.bin", releases.b);
    server.peers.set_routes(json::array(
        {{{"path", "/latest.json"}, {"body", release_manifest(ServicePeers::update("/rel/b.bin"), sig_b).dump()}}}));
    // The first resource of a fresh process is 1: the check's release.
    auto outcome = subprocess::run(releases.exe.string(), kUpdateArgs, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.succeeded()) << outcome.out << outcome.err;
    const auto lines = lines_of(outcome.out);
    // There are at least five lines: the check reply, Started, at least one Progress, Finished and
    // the final ok.
    ASSERT_GE(lines.size(), 5u) << outcome.out;
    EXPECT_EQ(lines.front()["value"]["rid"], 1);
    EXPECT_EQ(lines.back(), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(lines[1], (json{{"event", "updater:download-progress"},
                              {"payload", {{"rid", 1}, {"event", "Started"}, {"data", {{"contentLength", releases.b.size()}}}}}}));
    EXPECT_EQ(lines[lines.size() - 2]["payload"], (json{{"rid", 1}, {"event", "Finished"}}));
    uint64_t told = 0;
    for (size_t i = 2; i + 2 < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["payload"]["event"], "Progress");
        told += lines[i]["payload"]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(told, releases.b.size());
    // The program file is replaced in place with b, and its permissions end up 0755.
    EXPECT_EQ(read_file(releases.exe), releases.b);
    struct stat st {};
    ASSERT_EQ(::stat(releases.exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The new release runs.
    EXPECT_TRUE(subprocess::run(releases.exe.string(), {"updater_proxy_systeme"}, std::chrono::seconds(30)).succeeded());
}

TEST(UpdatePrograms, ReleasesThatMustNotBeInstalledLeaveTheProgramUntouched) {
    UpdateServer server;
    Releases releases(server.peers.home.home() / "app");
    const std::string sig_b = server.put("/rel/b.bin", releases.b);
    std::string tampered = releases.b;
    // Flipping one bit in the middle keeps the size but breaks the signature made for b.
    tampered[tampered.size() / 2] ^= 1;
    server.put("/rel/tampered.bin", tampered);
    const std::string other_sig = server.put("/rel/other.bin", releases.b, &server.other_key);
    struct Case {
        const char* what;
        json routes;
        std::string error;
    } cases[] = {
        {"tampered", json::array({{{"path", "/latest.json"},
                                   {"body", release_manifest(ServicePeers::update("/rel/tampered.bin"), sig_b).dump()}}}),
         "signature invalide: "},
        {"other key", json::array({{{"path", "/latest.json"},
                                    {"body", release_manifest(ServicePeers::update("/rel/other.bin"), other_sig).dump()}}}),
         "signature invalide: "},
        {"not https", json::array({{{"path", "/latest.json"},
                                    {"body", release_manifest("http://" + update_host() + "/rel/b.bin", sig_b).dump()}}}),
         "adresse de la mise à jour non HTTPS, refusée"},
        {"announced too large",
         json::array({{{"path", "/latest.json"},
                       {"body", release_manifest(ServicePeers::update("/rel/big.bin"), sig_b).dump()}},
                      {{"path", "/rel/big.bin"}, {"headers", {{"Content-Length", "268435457"}}}, {"body", "x"}}}),
         "mise à jour hors limite (268435457 octets)"},
        {"unreachable",
         json::array({{{"path", "/latest.json"},
                       {"body", release_manifest("https://127.0.0.1:1/rel/b.bin", sig_b).dump()}}}),
         "error sending request for url (https://127.0.0.1:1/rel/b.bin): "},
    };
    // Each case sets its own routes and runs the untouched release a. It must end with ok false,
    // an error with the expected prefix, a unchanged and no ".tmp" left beside it.
    for (const auto& c : cases) {
        server.peers.set_routes(c.routes);
        auto outcome = subprocess::run(releases.exe.string(), kUpdateArgs, std::chrono::seconds(60));
        const auto lines = lines_of(outcome.out);
        ASSERT_FALSE(lines.empty()) << c.what << outcome.err;
        EXPECT_EQ(lines.back()["ok"], false) << c.what;
        EXPECT_EQ(lines.back()["error"].get<std::string>().rfind(c.error, 0), 0u) << c.what << ": " << lines.back();
        EXPECT_EQ(read_file(releases.exe), releases.a) << c.what;
        EXPECT_FALSE(fs::exists(releases.exe.string() + ".tmp")) << c.what;
    }
}

TEST(UpdatePrograms, KilledAtAnyMomentTheProgramIsTheOldOrTheNewRelease) {
    UpdateServer server;
    Releases releases(server.peers.home.home() / "app");
    const std::string sig_a = server.put("/rel/a.bin", releases.a);
    const std::string sig_b = server.put("/rel/b.bin", releases.b);
    // Each run offers the release the program is not.
    auto offer_the_other = [&] {
        // The current content decides which release to offer, so every run tries to swap a for b
        // or b for a.
        const bool is_a = read_file(releases.exe) == releases.a;
        const json m = is_a ? release_manifest(ServicePeers::update("/rel/b.bin"), sig_b)
                            : release_manifest(ServicePeers::update("/rel/a.bin"), sig_a);
        server.peers.set_routes(json::array({{{"path", "/latest.json"}, {"body", m.dump()}}}));
    };
    offer_the_other();
    // This full run turns a into b, and its duration sets the range of the kill moments.
    const auto whole = duration_of(releases.exe.string(), kUpdateArgs);
    ASSERT_EQ(read_file(releases.exe), releases.b);
    uint32_t seed = 0;
    auto random = seeded(seed);
    // The range runs to 110% of a full run, so some runs finish before the kill. With whole at
    // 200000 µs, moments fall between 0 and 220000 µs.
    std::uniform_int_distribution<int64_t> moment(0, whole.count() * 11 / 10);
    int replaced = 0, killed = 0;
    for (int run = 0; run < kRuns; ++run) {
        offer_the_other();
        const std::string before = read_file(releases.exe);
        killed += run_and_kill(releases.exe.string(), kUpdateArgs, std::chrono::microseconds(moment(random)));
        const std::string after = read_file(releases.exe);
        // After each kill the file must equal exactly one release, with no mix or truncation, and
        // keep mode 0755. killed and replaced are only printed, since they depend on the random
        // moments.
        ASSERT_TRUE(after == releases.a || after == releases.b) << "run " << run << ", seed " << seed;
        replaced += after != before;
        struct stat st {};
        ASSERT_EQ(::stat(releases.exe.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0755u) << "run " << run << ", seed " << seed;
    }
    std::cout << killed << " runs killed, " << replaced << " replacements" << std::endl;
    // Whatever the kills left, the program still runs.
    EXPECT_TRUE(subprocess::run(releases.exe.string(), {"updater_proxy_systeme"}, std::chrono::seconds(30)).succeeded());
}

TEST(UpdatePrograms, KilledAtAnyMomentOtaCheckLeavesThePreviousOrTheWholeNewBundle) {
    UpdateServer server;
    TempHome& home = server.peers.home;
    const auto entries = bundle_entries("2.1.0", 200);
    const std::string sig = server.put("/ui/bundle-2.1.0.zip", make_zip(entries));
    server.peers.set_routes(json::array(
        {{{"path", "/ui/latest-web.json"},
          {"body", json({{"version", "2.1.0"}, {"min_engine", "2.0.0"}, {"url", ServicePeers::update("/ui/bundle-2.1.0.zip")},
                         {"signature", sig}})
                       .dump()}}}));
    const fs::path ui = home.app_data() / "ui";
    const std::string previous_state = R"({"active":"2.0.5","trial":null,"trial_boots":0})";
    // Every run starts from the same previous state: no "ui" folder, 2.0.5 installed and active,
    // no trial.
    auto reset = [&] {
        fs::remove_all(ui);
        install_bundle(home, "2.0.5");
        write_state_file(home, previous_state);
    };
    // The snapshot is taken once, after a reset, to compare the bundle served after each kill.
    const auto previous = [&] {
        reset();
        return tree_snapshot(bundle_folder(home, "2.0.5"));
    }();
    // The uninterrupted ota_check stages 2.1.0 as the trial, as the assertion confirms, and its
    // duration bounds the kill moments.
    const auto whole = duration_of(VANTREL_TEST_CMD, {"ota_check"});
    ASSERT_EQ(ota::read_state().trial, "2.1.0");
    uint32_t seed = 0;
    auto random = seeded(seed);
    std::uniform_int_distribution<int64_t> moment(0, whole.count() * 11 / 10);
    int served_new = 0;
    for (int run = 0; run < kRuns; ++run) {
        reset();
        run_and_kill(VANTREL_TEST_CMD, {"ota_check"}, std::chrono::microseconds(moment(random)));
        // Whatever moment the kill hit, state.json must still parse.
        const auto state = ota::parse_state(read_file(ui / "state.json"));
        ASSERT_TRUE(state.has_value()) << "run " << run << ", seed " << seed << ": " << read_file(ui / "state.json");
        // The next start.
        new_process();
        const auto served = [] {
            std::lock_guard guard(ota::managed().mutex);
            return ota::resolve_at_boot();
        }();
        // The start serves either 2.0.5 with its tree unchanged, or 2.1.0 with every entry byte
        // for byte; a partly written bundle is never served.
        ASSERT_TRUE(served.version == "2.0.5" || served.version == "2.1.0") << "run " << run << ", seed " << seed;
        if (served.version == "2.0.5") {
            EXPECT_EQ(tree_snapshot(*served.dir), previous) << "run " << run;
        } else {
            ++served_new;
            for (const auto& e : entries) ASSERT_EQ(read_file(*served.dir / e.name), e.content) << "run " << run;
        }
    }
    std::cout << served_new << " runs staged the new bundle" << std::endl;
}
