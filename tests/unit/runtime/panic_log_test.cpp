/*
 * Tests panic_log: tronque cuts text to 4000 characters, format_ts writes UTC times with
 * milliseconds, and parse_record reads a stored record. The panic_log_take command, reached
 * through the bridge Dispatcher, answers the stored record once, then removes the file. Death
 * tests run install_hook in a child process and check the last-panic.json file that the child
 * leaves in its folder. Each folder name travels through an environment variable, so the parent
 * and the re-run child agree on it.
 */
#include "runtime/panic_log.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "runtime/blocking.hpp"
#include "bridge/commands.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each "é" is two bytes in UTF-8, so this text has twice as many bytes as characters.
std::string two_byte_text(size_t chars) {
    std::string s;
    for (size_t i = 0; i < chars; ++i) s += "é";
    return s;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The folder that a death-test child records into: the child re-runs the test from its start,
// so the folder is handed down through the environment.
fs::path death_dir(const char* name) {
    // One variable per test name, so tests that run one after another never share a folder.
    const std::string var = std::string("VANTREL_PANIC_TEST_DIR_") + name;
    // In the child the parent has already set the variable, so the child reuses the parent's
    // folder instead of making a new one.
    if (const char* d = std::getenv(var.c_str())) return fs::path(d) / "app-data";
    std::string pattern = (fs::temp_directory_path() / "vantrel-panic-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it is given the string's own buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    // Set before the death test starts, so the child process inherits it.
    setenv(var.c_str(), pattern.c_str(), 1);
    // Only the temporary parent exists; app-data is left for the hook to create, which the "unset"
    // test relies on.
    return fs::path(pattern) / "app-data";
}

json record_in(const fs::path& dir) { return json::parse(read(dir / "last-panic.json")); }

Result<json> take() {
    // Runs the real command table, and blocks on a promise that the reply callback fulfils,
    // whichever thread answers.
    commands::Dispatcher d(commands::table());
    std::promise<Result<json>> answer;
    bridge::Invocation inv{"panic_log_take", json::object(), {"main", true}};
    bridge::Reply reply = [&](Result<json> r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(d.dispatch(inv, reply));
    return answer.get_future().get();
}

}  // namespace

// 5000 two-byte characters are cut to 4000 characters, that is 8000 bytes; 4001 ASCII characters
// lose exactly one.
TEST(PanicLog, TronqueCountsCharactersNotBytes) {
    EXPECT_EQ(panic_log::tronque(two_byte_text(5000)), two_byte_text(4000));
    EXPECT_EQ(panic_log::tronque(two_byte_text(5000)).size(), 8000u);
    EXPECT_EQ(panic_log::tronque(two_byte_text(4000)), two_byte_text(4000));
    EXPECT_EQ(panic_log::tronque(std::string(4001, 'a')), std::string(4000, 'a'));
    EXPECT_EQ(panic_log::tronque(""), "");
}

TEST(PanicLog, TimestampsAreUtcWithMillisecondsOrEmpty) {
    // The valid range runs from the epoch to the last second of year 9999; 253402300800, one
    // second later, and any negative time give an empty string.
    EXPECT_EQ(panic_log::format_ts(0, 0), "1970-01-01T00:00:00.000Z");
    // A leap-day date, with 7 milliseconds padded to three digits as ".007".
    EXPECT_EQ(panic_log::format_ts(1709210096, 7), "2024-02-29T12:34:56.007Z");
    EXPECT_EQ(panic_log::format_ts(253402300799, 999), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(panic_log::format_ts(253402300800, 0), "");
    EXPECT_EQ(panic_log::format_ts(-1, 0), "");
}

// A record is accepted as an object whose known keys are strings, with missing keys empty and
// unknown keys ignored, or as an array of up to four positional strings. Five elements, duplicate
// keys, a non-string value, trailing text, a bare string and broken JSON are all rejected.
TEST(PanicLog, RecordTextsThatParseAndThatDoNot) {
    using R = panic_log::PanicRecord;
    struct Case {
        std::string text;
        std::optional<R> expected;
    } cases[] = {
        {R"({"ts":"t","message":"m","location":"l","version":"v"})", R{"t", "m", "l", "v"}},
        {"{}", R{}},
        {R"({"message":"m","autre":1})", R{"", "m", "", ""}},
        {R"(["t","m"])", R{"t", "m", "", ""}},
        {R"(["t","m","l","v"])", R{"t", "m", "l", "v"}},
        {R"(["t","m","l","v","x"])", std::nullopt},
        {R"({"message":"a","message":"b"})", std::nullopt},
        {R"({"message":3})", std::nullopt},
        {R"({"message":"m"} reste)", std::nullopt},
        {R"("texte")", std::nullopt},
        {"{pas du json", std::nullopt},
    };
    // nullopt stands for a text that parse_record rejects.
    for (const auto& c : cases) EXPECT_EQ(panic_log::parse_record(c.text), c.expected) << c.text;
}

TEST(PanicLog, TakeAnswersTheRecordOnceThenNull) {
    test_support::TempHome home;
    // With no record file the command answers JSON null, not an error.
    EXPECT_EQ(take().value(), json());
    const fs::path file = home.app_data() / "last-panic.json";
    test_support::write_file(file, R"({"ts":"2024-01-01T00:00:00.000Z","message":"boum","location":"a.cpp:1:2","version":"2.0.0"})");
    auto first = take();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), (json{{"ts", "2024-01-01T00:00:00.000Z"}, {"message", "boum"}, {"location", "a.cpp:1:2"},
                                   {"version", "2.0.0"}}));
    // Reading the record also deletes it, so a second take answers null.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(take().value(), json());

    test_support::write_file(file, "{}");
    // An empty object still answers all four members, each as an empty string.
    EXPECT_EQ(take().value(), (json{{"ts", ""}, {"message", ""}, {"location", ""}, {"version", ""}}));
    EXPECT_FALSE(fs::exists(file));

    test_support::write_file(file, "pas du json");
    // An unreadable record answers null, and the file is still removed.
    EXPECT_EQ(take().value(), json());
    EXPECT_FALSE(fs::exists(file));
}

// The hook itself, in child processes (each starts with no panic folder set).
class PanicHook : public ::testing::Test {
protected:
    // In threadsafe style the child re-runs the test binary from its start, hence the folder
    // passed down through the environment.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Runs in the parent only: removes each temporary folder and clears its variable so a later
    // run starts without a folder set.
    void TearDown() override {
        const std::string prefix = "VANTREL_PANIC_TEST_DIR_";
        for (auto name : {"uncaught", "signal", "worker", "unset"})
            if (const char* d = std::getenv((prefix + name).c_str())) {
                std::error_code ec;
                fs::remove_all(d, ec);
                unsetenv((prefix + name).c_str());
            }
    }
};

TEST_F(PanicHook, AnUncaughtPanicWritesTheFourMembersWithTheMessageCut) {
    const fs::path dir = death_dir("uncaught");
    // The child must die and print "thread panicked at" on stderr; the record is read afterwards
    // by the parent.
    EXPECT_DEATH(
        {
            panic_log::install_hook();
            panic_log::set_dir(dir);
            std::thread([] { panic_log::panic(two_byte_text(5000)); }).join();
        },
        "thread panicked at");
    const json r = record_in(dir);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r["message"], two_byte_text(4000));
    EXPECT_NE(r["location"].get<std::string>().find("panic_log_test.cpp:"), std::string::npos);
    EXPECT_EQ(r["version"], "2.0.0");
    // 24 is the length of the "YYYY-MM-DDTHH:MM:SS.mmmZ" form that format_ts writes.
    EXPECT_EQ(r["ts"].get<std::string>().size(), 24u);
    // Compact, keys in order, and no temporary file left behind.
    EXPECT_EQ(read(dir / "last-panic.json").rfind("{\"ts\":\"", 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "last-panic.json.tmp"));
}

TEST_F(PanicHook, AFatalSignalWritesARecord) {
    const fs::path dir = death_dir("signal");
    // The signal must still kill the child with SIGSEGV after the record is written.
    EXPECT_EXIT(
        {
            panic_log::install_hook();
            panic_log::set_dir(dir);
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "SIGSEGV");
    const json r = record_in(dir);
    EXPECT_EQ(r["message"], "signal fatal SIGSEGV (accès mémoire invalide)");
    EXPECT_EQ(r["version"], "2.0.0");
}

TEST_F(PanicHook, WorkerPanicsAreRecordedTheLatestOnlyAndTheProcessGoesOn) {
    const fs::path dir = death_dir("worker");
    // The child exits with 0 only if both throws came back as errors, so the process survived
    // both.
    EXPECT_EXIT(
        {
            panic_log::install_hook();
            panic_log::set_dir(dir);
            auto first = blocking::run("essai", []() -> int { throw std::runtime_error("première"); });
            auto second = blocking::run("essai", []() -> int { throw 42; });
            std::exit(first.ok() || second.ok() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    const json r = record_in(dir);
    // Only the second throw, an int with no message or location, remains in the file: the latest
    // record replaces the first.
    EXPECT_EQ(r["message"], "panic sans message");
    EXPECT_EQ(r["location"], "<inconnu>:0:0");
}

TEST_F(PanicHook, BeforeTheFolderIsSetNothingIsWritten) {
    const fs::path dir = death_dir("unset");
    EXPECT_DEATH(
        {
            panic_log::install_hook();
            std::thread([] { panic_log::panic("trop tôt"); }).join();
        },
        "trop tôt");
    // Without set_dir the panic still ends the child, but not even the app-data folder is created.
    EXPECT_FALSE(fs::exists(dir));
}
