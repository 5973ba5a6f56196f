// The student-register writer as the application runs it: through the command harness
// (build/vantrel-cmd, after the application's own set-up) on the school space it made, with
// the interface's schema. Many processes at once, and processes killed at every step of the
// transaction and at random moments of a 300-line import.
#include <sys/types.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "unit/register/student_entry/register_fixture.hpp"
#include "runtime/paths.hpp"
#include "util/subprocess.hpp"

#if !defined(VANTREL_CMD) || !defined(VANTREL_TEST_CMD)
#error "VANTREL_CMD and VANTREL_TEST_CMD must name build/vantrel-cmd and build/test/vantrel-cmd"
#endif

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;

namespace {

struct Answer {
    subprocess::Outcome outcome;
    std::vector<std::string> lines;  // the answer lines as printed
};

class HarnessSchool : public ::testing::Test {
protected:
    void SetUp() override {
        // The application's set-up makes the registry and the first school space.
        auto setup = subprocess::run(VANTREL_CMD, {"spaces_list"}, std::chrono::seconds(60));
        ASSERT_TRUE(setup.succeeded()) << setup.err;
        auto listed = json::parse(setup.out);
        space = listed["value"][0]["id"];
        db = home.app_data() / listed["value"][0]["dir"].get<std::string>() / "vantrel.db";
        install_school_db(db);
        sql("INSERT INTO school_years(year,status) VALUES('2025-2026','open'); INSERT INTO classes(name,year,level) "
            "VALUES('CP A','2025-2026','CP')");
        class_id = 1;
    }

    void sql(const std::string& text) const { run_sql(db, text); }
    std::string scalar(const std::string& query) const {
        auto c = db::Connection::open(db, SQLITE_OPEN_READONLY).value();
        auto s = c.prepare(query).value();
        return s.step().value() ? std::string(s.column_text(0)) : std::string();
    }
    int64_t number(const std::string& query) const { return std::stoll(scalar(query)); }

    // Runs one command with its arguments on standard input.
    Answer run(const char* program, const std::string& command, const json& args,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        static std::atomic<int> n{0};
        const fs::path input = home.home() / ("arguments-" + std::to_string(++n) + ".json");
        write_file(input, args.dump());
        Answer a{subprocess::run(program, {command, "-"}, timeout, input.string()), {}};
        std::istringstream out(a.outcome.out);
        for (std::string line; std::getline(out, line);) a.lines.push_back(line);
        fs::remove(input);
        return a;
    }

    json baseline(const std::string& entity, const std::string& key) const {
        auto c = db::Connection::open(db, SQLITE_OPEN_READONLY).value();
        return student_entry::preimage(c, entity, key).value();
    }

    // Pupil `n` in the class, with two new guardians, read and built as the entry screen does.
    json line_arguments(int n, const std::string& op) const {
        const std::string k = std::to_string(n);
        json payload = {
            {"row_id", "ligne-" + k},
            {"lookup_revision", scalar("SELECT revision FROM student_entry_lookup")},
            {"year", kYear},
            {"year_revision", scalar("SELECT revision FROM student_entry_revisions WHERE entity='year'")},
            {"student_id", -1},
            {"baselines", json::array({baseline("class", std::to_string(class_id))})},
            {"mutations",
             json::array({
                 {{"entity", "student"}, {"key", "-1"}, {"id", -1},
                  {"values", {{"last_name", "Élève-" + k}, {"first_name", "Léa"}, {"class_id", class_id}}}},
                 {{"entity", "contact"}, {"key", "-2"}, {"id", -2}, {"values", {{"full_name", "Mère " + k}, {"email", "mere" + k + "@ecole.fr"}}}},
                 {{"entity", "contact"}, {"key", "-3"}, {"id", -3}, {"values", {{"full_name", "Père " + k}, {"email", "pere" + k + "@ecole.fr"}}}},
                 {{"entity", "parent"}, {"key", "-1:-2"}, {"id", -4}, {"values", {{"student_id", -1}, {"contact_id", -2}}}},
                 {{"entity", "parent"}, {"key", "-1:-3"}, {"id", -5}, {"values", {{"student_id", -1}, {"contact_id", -3}}}},
             })}};
        return {{"expectedDbPath", "sqlite:" + db.string()}, {"request", student_request_json("row_apply", payload, op, space)}};
    }

    // Pupil `n` is there with all its rows and the receipt of `op`, or nothing of it is.
    bool whole(int n, const std::string& op) const {
        const std::string k = std::to_string(n);
        const int64_t pupils = number("SELECT count(*) FROM students WHERE last_name='Élève-" + k + "'");
        const int64_t guardians =
            number("SELECT count(*) FROM contacts WHERE email IN ('mere" + k + "@ecole.fr','pere" + k + "@ecole.fr')");
        const int64_t links = number("SELECT count(*) FROM student_parents p JOIN students s ON s.id=p.student_id WHERE s.last_name='Élève-" + k + "'");
        const int64_t placed = number("SELECT count(*) FROM student_years y JOIN students s ON s.id=y.student_id WHERE s.last_name='Élève-" + k + "'");
        const int64_t receipts = number("SELECT count(*) FROM student_entry_receipts WHERE operation_id='" + op + "'");
        const bool all = pupils == 1 && guardians == 2 && links == 2 && placed == 1 && receipts == 1;
        const bool none = pupils == 0 && guardians == 0 && links == 0 && placed == 0 && receipts == 0;
        return all || none;
    }
    bool present(int n) const { return number("SELECT count(*) FROM students WHERE last_name='Élève-" + std::to_string(n) + "'") == 1; }
    std::string integrity() const { return scalar("PRAGMA integrity_check"); }

    TempHome home;
    std::string space;
    fs::path db;
    int64_t class_id = 0;
};

std::string value_of(const std::string& line) { return nlohmann::ordered_json::parse(line)["value"].dump(); }

}  // namespace

TEST_F(HarnessSchool, AClassCreatedThroughTheHarnessAndSentAgainGivesTheSameBytes) {
    json payload = {{"row_id", "classe-1"}, {"year", kYear},
                    {"year_revision", scalar("SELECT revision FROM student_entry_revisions WHERE entity='year'")},
                    {"baselines", json::array({baseline("class", "1")})}, {"name", "CE1 B"}};
    const json args = {{"expectedDbPath", "sqlite:" + db.string()}, {"request", student_request_json("class_create", payload, "op-1", space)}};
    auto twice = subprocess::run(VANTREL_CMD, {"student_roster_write_atomic", args.dump(), "student_roster_write_atomic", args.dump()},
                                 std::chrono::seconds(60));
    ASSERT_TRUE(twice.succeeded()) << twice.err << twice.out;
    std::istringstream out(twice.out);
    std::string first, second;
    std::getline(out, first);
    std::getline(out, second);
    auto again = run(VANTREL_CMD, "student_roster_write_atomic", args);
    ASSERT_EQ(again.lines.size(), 1u);
    EXPECT_EQ(second, first);
    EXPECT_EQ(again.lines[0], first);

    const auto line = nlohmann::ordered_json::parse(first);
    ASSERT_EQ(line["ok"], true) << first;
    const auto& receipt = line["value"];
    std::vector<std::string> members;
    for (auto it = receipt.begin(); it != receipt.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"operation_id", "request_hash", "kind", "operation_context", "outcome",
                                                 "revision", "student_id", "ids", "baselines"}));
    const int64_t created = number("SELECT id FROM classes WHERE name='CE1 B'");
    EXPECT_EQ(receipt["ids"], (nlohmann::ordered_json{{"-1", created}}));
    bool listed = false;
    for (const auto& b : receipt["baselines"])
        if (b["key"] == std::to_string(created)) listed = b["entity"] == "class" && b["row"]["cycle"].is_null();
    EXPECT_TRUE(listed);
    EXPECT_EQ(number("SELECT count(*) FROM student_entry_receipts"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM classes"), 2);
    EXPECT_EQ(scalar("SELECT result_json FROM student_entry_receipts"), receipt.dump());
}

TEST_F(HarnessSchool, ThirtyTwoProcessesSendingOneLineWriteOnePupil) {
    const json args = line_arguments(1, "op-1");
    constexpr int kProcesses = 32;
    std::vector<Answer> answers(kProcesses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i)
        threads.emplace_back([&, i] { answers[i] = run(VANTREL_CMD, "student_entry_write_atomic", args, std::chrono::seconds(120)); });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) {
        ASSERT_TRUE(a.outcome.succeeded()) << a.outcome.err << a.outcome.out;
        ASSERT_EQ(a.lines.size(), 1u);
        EXPECT_EQ(a.lines[0], answers[0].lines[0]);
        EXPECT_EQ(a.outcome.out.find("database is locked"), std::string::npos);
    }
    EXPECT_EQ(json::parse(answers[0].lines[0])["value"]["outcome"], "accepted");
    EXPECT_EQ(number("SELECT count(*) FROM students"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM student_entry_receipts"), 1);
}

// The test variant kills itself right after the named step; the line is then whole or absent,
// and sending it again writes it once, or answers the receipt that was committed.
TEST_F(HarnessSchool, AProcessKilledAfterAnyStepLeavesTheLineWholeOrAbsent) {
    const std::vector<std::string> steps = {"begin", "schema_check", "effect", "receipt_insert", "read_back",
                                            "scope_recheck", "commit"};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i]);
        const json args = line_arguments(static_cast<int>(i), "op-" + steps[i]);
        {
            ScopedEnv fault;
            fault.set("VANTREL_TEST_FAULT_POINT", steps[i]);
            auto killed = run(VANTREL_TEST_CMD, "student_entry_write_atomic", args);
            ASSERT_FALSE(killed.outcome.exited) << killed.outcome.out;
            EXPECT_EQ(killed.outcome.signal, SIGKILL);
            EXPECT_TRUE(killed.lines.empty());
        }
        EXPECT_EQ(integrity(), "ok");
        EXPECT_TRUE(whole(static_cast<int>(i), "op-" + steps[i]));
        EXPECT_EQ(present(static_cast<int>(i)), steps[i] == "commit");
        const std::string stored = scalar("SELECT result_json FROM student_entry_receipts WHERE operation_id='op-" + steps[i] + "'");

        auto resent = run(VANTREL_TEST_CMD, "student_entry_write_atomic", args);
        ASSERT_TRUE(resent.outcome.succeeded()) << resent.outcome.out;
        if (!stored.empty()) {
            EXPECT_EQ(value_of(resent.lines[0]), stored);
        }
        auto again = run(VANTREL_TEST_CMD, "student_entry_write_atomic", args);
        EXPECT_EQ(again.lines, resent.lines);
        EXPECT_TRUE(present(static_cast<int>(i)));
        EXPECT_TRUE(whole(static_cast<int>(i), "op-" + steps[i]));
    }
    EXPECT_EQ(number("SELECT count(*) FROM students"), static_cast<int64_t>(steps.size()));
}

// A 300-line import during which 50 processes are killed at random moments: each killed process
// was writing one line and dies at a random time of its life (set-up, transaction, answer). The
// other lines are written by this process meanwhile. After every kill the database is sound and
// the line whole or absent; the line is then sent again as it was, and written once.
TEST_F(HarnessSchool, FiftyKillsAtRandomMomentsOfAThreeHundredLineImport) {
    constexpr int kLines = 300, kKills = 50;
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> chance(0, 1);
    std::vector<std::string> answered(kLines);  // the first answer given for each line
    std::vector<json> sent(kLines);             // each line as it was built, sent again as it is
    using ms = std::chrono::milliseconds;
    double typical = 150;                        // running estimate of one process's life, in ms
    int kills = 0;
    const fs::path config = *paths::base_dir("$APPCONFIG");

    for (int n = 0; n < kLines; ++n) {
        sent[n] = line_arguments(n, "import-" + std::to_string(n));
        const json& args = sent[n];
        const int pending = kKills - kills, remaining = kLines - n;
        const bool forced = pending >= remaining;
        if (pending == 0 || (!forced && chance(random) >= 1.5 * pending / remaining)) {
            auto request = operation_contract::WriteRequest::from_json_value(args["request"]).value();
            auto written = student_entry::execute_in(home.app_data(), config, args["expectedDbPath"].get<std::string>(), request,
                                                     student_entry::kEntryKinds);
            ASSERT_TRUE(written.ok()) << written.error();
            answered[n] = written.value().dump();
            continue;
        }
        // Through a process that is killed, then sent again until it answers.
        for (bool first = true;; first = false) {
            const auto started = std::chrono::steady_clock::now();
            const double latest = forced ? 0.9 * typical : 1.2 * typical;
            // A forced line still owes a kill while the kills left reach the lines left.
            const bool owed = forced && kKills - kills >= kLines - n;
            const ms timeout = first || owed ? ms(std::uniform_int_distribution<int>(1, static_cast<int>(latest))(random)) : ms(60000);
            auto a = run(VANTREL_TEST_CMD, "student_entry_write_atomic", args, timeout);
            if (!a.lines.empty() && answered[n].empty()) answered[n] = value_of(a.lines[0]);
            if (a.outcome.timed_out) {
                ++kills;
                ASSERT_EQ(integrity(), "ok") << "after kill " << kills;
                ASSERT_TRUE(whole(n, "import-" + std::to_string(n))) << "line " << n << ", kill " << kills;
                continue;
            }
            ASSERT_TRUE(a.outcome.succeeded()) << a.outcome.err << a.outcome.out;
            typical = 0.7 * typical + 0.3 * std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            if (!answered[n].empty()) {
                EXPECT_EQ(value_of(a.lines[0]), answered[n]) << "line " << n;
            }
            answered[n] = value_of(a.lines[0]);
            // Finished before its kill (a loaded machine): sent again, as a replay, until one lands.
            if (owed) continue;
            break;
        }
    }
    EXPECT_EQ(kills, kKills);
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(number("SELECT count(*) FROM students"), kLines);
    EXPECT_EQ(number("SELECT count(*) FROM contacts"), 2 * kLines);
    EXPECT_EQ(number("SELECT count(*) FROM student_parents"), 2 * kLines);
    EXPECT_EQ(number("SELECT count(*) FROM student_entry_receipts"), kLines);
    // Lines sent again after the import replay their receipts byte for byte.
    for (int n : {0, kLines / 2, kLines - 1}) {
        auto replay = run(VANTREL_TEST_CMD, "student_entry_write_atomic", sent[n]);
        ASSERT_TRUE(replay.outcome.succeeded());
        EXPECT_EQ(value_of(replay.lines[0]), answered[n]);
    }
}
