// The registry shared by several processes (the application beside the command harness, two
// starts without a session bus): every confirmed school is recorded, one installation id is
// handed out, and a write that fails leaves everything as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "spaces/registry.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"

using namespace vantrel;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json last_line(const subprocess::Outcome& outcome) {
    const auto end = outcome.out.find_last_not_of('\n');
    if (end == std::string::npos) return json();
    const auto start = outcome.out.rfind('\n', end);
    return json::parse(outcome.out.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1)));
}

// Runs `count` harness processes at once, each with its own arguments.
std::vector<subprocess::Outcome> at_once(int count, const std::function<std::vector<std::string>(int)>& args) {
    std::vector<subprocess::Outcome> outcomes(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] { outcomes[static_cast<size_t>(i)] = subprocess::run(VANTREL_CMD, args(i), std::chrono::seconds(60)); });
    for (auto& t : threads) t.join();
    return outcomes;
}

size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(SpacesAcrossProcesses, ParallelCreatesAreAllRecordedAndOneInstallationIdIsGiven) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        test_support::TempHome home;
        const fs::path app = home.app_data();
        auto creates = at_once(20, [](int i) {
            return std::vector<std::string>{"spaces_create", json{{"name", "par-" + std::to_string(i)}}.dump()};
        });
        for (const auto& o : creates) {
            ASSERT_EQ(last_line(o)["ok"], true) << o.out << o.err;
        }
        auto registry = spaces::load_registry(app, false);
        ASSERT_TRUE(registry.ok()) << registry.error();
        EXPECT_EQ(registry.value().spaces.size(), 21u);  // the default school and the twenty
        std::set<std::string> names;
        for (const auto& e : registry.value().spaces) names.insert(e.name);
        EXPECT_EQ(names.size(), 21u);
        EXPECT_EQ(entries_in(app / "spaces"), 21u);  // spaces/default and the twenty folders
        EXPECT_FALSE(fs::exists(app / "spaces.json.tmp"));

        test_support::TempHome fresh;
        auto ids = at_once(20, [](int) { return std::vector<std::string>{"install_id_get", "{}"}; });
        std::set<std::string> seen;
        for (const auto& o : ids) seen.insert(last_line(o)["value"].get<std::string>());
        EXPECT_EQ(seen.size(), 1u);
    }
}

// A write beyond the file-size limit fails with its error: no school half-made, the registry as
// it was, no temporary file, and the process ends normally.
TEST(SpacesAcrossProcesses, AFileSizeLimitFailsTheCreateAndKeepsEverything) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(subprocess::run(VANTREL_CMD, {"spaces_create", json{{"name", "École " + std::to_string(i)}}.dump()},
                                                             std::chrono::seconds(30)).succeeded());
    const std::string before = test_support::read_file(app / "spaces.json");
    ASSERT_GT(before.size(), 2048u);
    const size_t folders = entries_in(app / "spaces");
    // dash counts -f in 512-byte blocks: 4 blocks, less than the registry.
    auto limited = subprocess::run("sh", {"-c", "ulimit -f 4; exec \"$0\" spaces_create '{\"name\":\"Z\"}'", VANTREL_CMD},
                                   std::chrono::seconds(30));
    ASSERT_TRUE(limited.exited) << "signal " << limited.signal;
    EXPECT_EQ(limited.exit_code, 1);
    const json answer = last_line(limited);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(answer["error"].get<std::string>().find("File too large"), std::string::npos) << answer;
    EXPECT_EQ(test_support::read_file(app / "spaces.json"), before);
    EXPECT_EQ(entries_in(app / "spaces"), folders);
    EXPECT_FALSE(fs::exists(app / "spaces.json.tmp"));
}

// A brand-new home has no historical school to move: start-up says nothing about one.
TEST(SpacesAcrossProcesses, ANewHomeLogsNoHistoricalMove) {
    test_support::TempHome home;
    auto run = subprocess::run(VANTREL_CMD, {"spaces_list", "{}"}, std::chrono::seconds(30));
    ASSERT_TRUE(run.succeeded()) << run.err;
    EXPECT_EQ(run.err.find("école historique descendue"), std::string::npos) << run.err;
}
