// The command harness (build/vantrel-cmd) as scripts and tests use it: the application's
// headless set-up first, several commands and their events in one process, and JSON it cannot
// read answered as error lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"
#include "util/subprocess.hpp"

#ifndef VANTREL_CMD
#error "VANTREL_CMD must name build/vantrel-cmd"
#endif

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Result of one harness run: status is the exit code, or -1 when the process did not exit
// normally. Each stdout line is parsed as one JSON value, and err keeps stderr for failure
// messages.
struct Run {
    int status = -1;
    std::vector<json> lines;
    std::string err;
};

// Runs the harness binary with a 60-second limit and stdin taken from stdin_path, /dev/null by
// default. An argument of "-" therefore reads nothing unless a test names a file. A stdout line
// that is not JSON makes json::parse throw, which fails the test.
Run harness(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null") {
    auto outcome = subprocess::run(VANTREL_CMD, args, std::chrono::seconds(60), stdin_path);
    Run run;
    run.status = outcome.exited ? outcome.exit_code : -1;
    run.err = outcome.err;
    std::istringstream out(outcome.out);
    for (std::string line; std::getline(out, line);) run.lines.push_back(json::parse(line));
    return run;
}

// Permission bits of p, e.g. 0600, or -1 if stat fails.
int mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

}  // namespace

// The second process finding the account shows the credential is kept on disk, not only in memory.
// The file holds the password plus 28 bytes (13 + 28 = 41 here), and both file and folder are open
// to the owner only.
TEST(CommandHarness, CredentialsWrittenOnceAreFoundInTheSameAndTheNextProcess) {
    TempHome home;
    const std::string password = "pr3mier-Essai";
    auto first = harness({"cmd_keychain_set", json{{"account", "direction@ecole.fr"}, {"password", password}}.dump(),
                          "cmd_keychain_has", R"({"account":"direction@ecole.fr"})"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.lines.size(), 2u);
    EXPECT_EQ(first.lines[0], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(first.lines[1], (json{{"ok", true}, {"value", true}}));

    auto second = harness({"cmd_keychain_has", R"({"account":"direction@ecole.fr"})"});
    ASSERT_EQ(second.lines.size(), 1u);
    EXPECT_EQ(second.lines[0]["value"], true);

    const fs::path folder = home.app_data() / "credentials";
    const fs::path file = folder / "direction@ecole.fr.cred";
    EXPECT_EQ(fs::file_size(file), password.size() + 28);
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(mode_of(folder), 0700);
}

TEST(CommandHarness, SeveralCommandsShareOneProcess) {
    TempHome home;
    auto run = harness({"spaces_create", R"({"name":"B"})", "spaces_list", "{}"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0]["value"]["name"], "B");
    std::vector<std::string> names;
    for (const auto& space : run.lines[1]["value"]) names.push_back(space["name"]);
    // The list holds the default space, Mon école, before the one just created.
    EXPECT_EQ(names, (std::vector<std::string>{"Mon école", "B"}));
}

TEST(CommandHarness, EventsArePrintedAsTheyLeave) {
    TempHome home;
    auto run = harness({"--wait", "0.1", "plugin:event|emit", R"({"event":"essai","payload":{"n":[1,2]}})"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The event line comes before the emit command's own answer line.
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], (json{{"event", "essai"}, {"payload", {{"n", {1, 2}}}}}));
    EXPECT_EQ(run.lines[1]["ok"], true);
}

// Each unreadable JSON is that command's error line; the next command still runs.
TEST(CommandHarness, UnreadableArgumentsAnswerAnErrorLine) {
    TempHome home;
    const fs::path deep = home.home() / "deep.json";
    // 100,000 nested arrays, past the parser's depth limit; passed through stdin because the "-"
    // argument reads its text from there.
    write_file(deep, "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    struct Case {
        std::vector<std::string> args;
        std::string stdin_path;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {{"spaces_list", R"({"a":1e999})"}, "/dev/null", "number overflow"},
        {{"spaces_list", "[-1e309]"}, "/dev/null", "number overflow"},
        {{"spaces_list", R"({"a":)"}, "/dev/null", "parse error"},
        {{"spaces_list", "[1]"}, "/dev/null", "Les arguments doivent être un objet JSON"},
        {{"spaces_list", "-"}, deep.string(), "JSON trop profond"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        // A valid spaces_list follows every bad one. The run exits 1 yet prints two lines: the
        // error, then the second command's success.
        args.insert(args.end(), {"spaces_list", "{}"});
        auto run = harness(args, c.stdin_path);
        SCOPED_TRACE(c.args[1].substr(0, 40));
        EXPECT_EQ(run.status, 1);
        ASSERT_EQ(run.lines.size(), 2u) << run.err;
        EXPECT_EQ(run.lines[0]["ok"], false);
        EXPECT_NE(run.lines[0]["error"].get<std::string>().find(c.error_part), std::string::npos) << run.lines[0];
        EXPECT_EQ(run.lines[1]["ok"], true);
    }
}

TEST(CommandHarness, UsageErrors) {
    TempHome home;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--wait"}, {"--wait", "x", "spaces_list"}, {"--wait", "-1", "spaces_list"}, {"a", "-", "b", "-"}}) {
        auto run = harness(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.lines.empty());
    }
}
