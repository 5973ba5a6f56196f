// The contact writer as the application runs it: through the command harness on the school
// space the application's set-up made, with the interface's schema. Many processes with one
// request, and a merge of a guardian with 50 links killed at every step and at random moments.
#include <sys/types.h>

#include <random>
#include <sstream>
#include <thread>

#include "util/subprocess.hpp"
#include "unit/register/contact_write/contact_fixture.hpp"

#if !defined(VANTREL_CMD) || !defined(VANTREL_TEST_CMD)
#error "VANTREL_CMD and VANTREL_TEST_CMD must name build/vantrel-cmd and build/test/vantrel-cmd"
#endif

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;

namespace {

// kLinks is the number of pupils SetUp creates, and so the number of links guardians() gives each
// dropped record. whole_or_absent compares link counts against it.
constexpr int kLinks = 50;

class ContactHarness : public ::testing::Test {
protected:
    void SetUp() override {
        // The real command lists the spaces, so the test writes to the space and directory the
        // application itself set up. The first space listed is used.
        auto setup = subprocess::run(VANTREL_CMD, {"spaces_list"}, std::chrono::seconds(60));
        ASSERT_TRUE(setup.succeeded()) << setup.err;
        const auto listed = json::parse(setup.out)["value"][0];
        space = listed["id"];
        db = home.app_data() / listed["dir"].get<std::string>() / "vantrel.db";
        install_school_db(db);
        // A single multi-row INSERT adds pupils P0 to P49, each with first name Léa and status
        // active.
        std::string pupils = "INSERT INTO students(last_name,first_name,status) VALUES('P0','Léa','active')";
        for (int i = 1; i < kLinks; ++i) pupils += ",('P" + std::to_string(i) + "','Léa','active')";
        run_sql(db, pupils);
    }

    std::string scalar(const std::string& query) const {
        // Each query opens its own read-only connection and drops it on return, so the test holds
        // no connection while subprocesses write. With no row the result is an empty string.
        auto c = db::Connection::open(db, SQLITE_OPEN_READONLY).value();
        auto s = c.prepare(query).value();
        return s.step().value() ? std::string(s.column_text(0)) : std::string();
    }
    // std::stoll throws on an empty string. Every caller passes a count or max query, and such
    // queries always return one row.
    int64_t number(const std::string& query) const { return std::stoll(scalar(query)); }
    std::string address() const { return "sqlite:" + db.string(); }

    // One line of answer per command, the arguments read from standard input.
    subprocess::Outcome call(const char* program, const json& args, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        // The static atomic counter gives each call its own input file, even when 32 threads call
        // at once: the first call writes contact-1.json, the next contact-2.json. The "-" argument
        // makes the command read its arguments from that file on standard input, and the file is
        // removed once the process ends.
        static std::atomic<int> n{0};
        const fs::path input = home.home() / ("contact-" + std::to_string(++n) + ".json");
        write_file(input, args.dump());
        auto outcome = subprocess::run(program, {"contact_write_atomic", "-"}, timeout, input.string());
        fs::remove(input);
        return outcome;
    }
    json args(const std::string& kind, const json& payload, const std::string& op) const {
        // The address appears twice: as expectedDbPath and again inside the request built by
        // contact_request_json.
        return {{"expectedDbPath", address()}, {"request", contact_request_json(kind, payload, op, address(), space)}};
    }
    json image(int64_t id) const {
        auto c = db::Connection::open(db, SQLITE_OPEN_READONLY).value();
        // Dereferencing the optional assumes the row still exists when the image is taken.
        return *contact_write::row_image(c, id).value();
    }

    // Two records of one guardian: the dropped one linked to every pupil and to a group.
    std::pair<int64_t, int64_t> guardians(int n) const {
        // Both rows are made by one INSERT, so the dropped record is max(id) and the kept one is
        // the id just before it. On an empty table they are 2 and 1. The kept record has the
        // email; the dropped one has none.
        const std::string k = std::to_string(n);
        run_sql(db, "INSERT INTO contacts(email,first_name,last_name,kind) VALUES('garde" + k + "@ecole.fr','Marie','Dupont-" + k +
                        "','parent'),(NULL,'Marie','Dupont-" + k + "','parent')");
        const int64_t drop = number("SELECT max(id) FROM contacts"), keep = drop - 1;
        // The dropped record is linked to all kLinks pupils and is the only member of group
        // contact_group:n. The kept record is linked to student 1 alone.
        run_sql(db, "INSERT INTO student_parents(student_id,contact_id) SELECT id," + std::to_string(drop) + " FROM students;"
                    "INSERT INTO student_parents(student_id,contact_id) VALUES(1," + std::to_string(keep) + ");"
                    "INSERT INTO settings(key,value) VALUES('contact_group:" + k + "','{\"members\":[" + std::to_string(drop) + "]}')");
        return {keep, drop};
    }
    json merge_args(int64_t keep, int64_t drop, const std::string& op) const {
        // The expected images are taken now, so the merge is asked against the rows exactly as
        // guardians() left them.
        return args("guardians_merge", {{"keep_id", keep}, {"drop_id", drop}, {"keep_expected", image(keep)}, {"drop_expected", image(drop)}}, op);
    }
    // The merge is whole (receipt, dropped gone, kept linked to every pupil) or absent.
    bool whole_or_absent(int64_t keep, int64_t drop, const std::string& op) const {
        const std::string k = std::to_string(keep), d = std::to_string(drop);
        const int64_t receipt = number("SELECT count(*) FROM contact_write_receipts WHERE operation_id='" + op + "'");
        const int64_t dropped = number("SELECT count(*) FROM contacts WHERE id=" + d);
        const int64_t kept_links = number("SELECT count(*) FROM student_parents WHERE contact_id=" + k);
        const int64_t drop_links = number("SELECT count(*) FROM student_parents WHERE contact_id=" + d);
        // The pattern '%[d]%' matches a members array that is exactly [d], the form guardians()
        // writes.
        const int64_t groups = number("SELECT count(*) FROM settings WHERE key GLOB 'contact_group:*' AND value LIKE '%[" + d + "]%'");
        // A whole merge leaves the kept record with kLinks links, not kLinks + 1, so its existing
        // link to student 1 must not be duplicated. The absent state mirrors what guardians()
        // wrote.
        const bool all = receipt == 1 && dropped == 0 && kept_links == kLinks && drop_links == 0 && groups == 0;
        const bool none = receipt == 0 && dropped == 1 && kept_links == 1 && drop_links == kLinks && groups == 1;
        return all || none;
    }
    bool merged(int64_t drop) const { return number("SELECT count(*) FROM contacts WHERE id=" + std::to_string(drop)) == 0; }
    std::string integrity() const { return scalar("PRAGMA integrity_check"); }

    TempHome home;
    std::string space;
    fs::path db;
};

// When there is no newline, find returns npos and the whole output is kept.
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }
// The line is parsed as ordered_json so that dump keeps the member order, which lets it be
// compared as text with the stored result_json.
std::string value_of(const std::string& line) { return nlohmann::ordered_json::parse(line)["value"].dump(); }

json new_contact(const std::string& email) {
    // An id of 0 with a null expected row asks for an insert.
    return {{"id", 0}, {"expected", nullptr}, {"values", contact_values(email)}};
}

}  // namespace

TEST_F(ContactHarness, ANewContactThroughTheHarnessReplaysItsBytesAndMakesItsReceiptsTable) {
    run_sql(db, "DROP TABLE contact_write_receipts");
    const json a = args("contact_upsert", new_contact("marie@ecole.fr"), "op-1");
    // One process runs the same request twice with inline arguments. The second answer must repeat
    // the first byte for byte, and a third run that reads its arguments from standard input must
    // match too.
    auto twice = subprocess::run(VANTREL_CMD, {"contact_write_atomic", a.dump(), "contact_write_atomic", a.dump()},
                                 std::chrono::seconds(60));
    ASSERT_TRUE(twice.succeeded()) << twice.err << twice.out;
    std::istringstream out(twice.out);
    std::string first, second;
    std::getline(out, first);
    std::getline(out, second);
    EXPECT_EQ(second, first);
    auto third = call(VANTREL_CMD, a);
    EXPECT_EQ(first_line(third.out), first);

    const auto receipt = nlohmann::ordered_json::parse(first)["value"];
    std::vector<std::string> members;
    // ordered_json keeps the members in the order they were written, so this checks the order of
    // serialisation and not just the set of members.
    for (auto it = receipt.begin(); it != receipt.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"operation_id", "request_hash", "kind", "operation_context", "expected_db_path",
                                                 "outcome", "result"}));
    std::vector<std::string> result;
    for (auto it = receipt["result"].begin(); it != receipt["result"].end(); ++it) result.push_back(it.key());
    EXPECT_EQ(result, (std::vector<std::string>{"id", "mode", "row"}));
    EXPECT_EQ(receipt["result"]["mode"], "insert");
    EXPECT_EQ(number("SELECT count(*) FROM contact_write_receipts"), 1);
    EXPECT_EQ(sqlite_cli(db, ".schema contact_write_receipts"), std::string(contact_write::kReceiptsTable.substr(0, 13)) +
                                                                    std::string(contact_write::kReceiptsTable.substr(27)) + ";\n");
}

TEST_F(ContactHarness, ThirtyTwoProcessesWithOneNewContactWriteItOnce) {
    const json a = args("contact_upsert", new_contact("marie@ecole.fr"), "op-1");
    std::vector<subprocess::Outcome> answers(32);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = call(VANTREL_CMD, a, std::chrono::seconds(120)); });
    for (auto& t : threads) t.join();
    for (const auto& o : answers) {
        ASSERT_TRUE(o.succeeded()) << o.err << o.out;
        EXPECT_EQ(first_line(o.out), first_line(answers[0].out));
    }
    // All 32 answers are the same line and only one contact is written: the concurrent requests
    // end up as one accepted insert with one receipt.
    EXPECT_EQ(json::parse(first_line(answers[0].out))["value"]["outcome"], "accepted");
    EXPECT_EQ(number("SELECT count(*) FROM contacts"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM contact_write_receipts"), 1);
}

// The test variant kills itself right after the named step: the merge is then whole or absent,
// and sending it again merges once or answers the committed receipt.
TEST_F(ContactHarness, AMergeKilledAfterAnyStepIsWholeOrAbsent) {
    // Each name is passed to the test build through VANTREL_TEST_FAULT_POINT. Each step gets its
    // own guardian pair from guardians(i) and its own operation id, so the steps never share
    // state.
    const std::vector<std::string> steps = {"begin", "schema_check", "effect", "receipt_insert", "read_back", "scope_recheck", "commit"};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i]);
        const auto [keep, drop] = guardians(static_cast<int>(i));
        const std::string op = "merge-" + steps[i];
        const json a = merge_args(keep, drop, op);
        {
            // ScopedEnv undoes the variable when the block ends, so the resends below run without
            // the fault.
            ScopedEnv fault;
            fault.set("VANTREL_TEST_FAULT_POINT", steps[i]);
            auto killed = call(VANTREL_TEST_CMD, a);
            // Killed by SIGKILL with nothing written out: the process died before it answered.
            ASSERT_FALSE(killed.exited) << killed.out;
            EXPECT_EQ(killed.signal, SIGKILL);
            EXPECT_TRUE(killed.out.empty());
        }
        EXPECT_EQ(integrity(), "ok");
        EXPECT_TRUE(whole_or_absent(keep, drop, op));
        // Only a kill after "commit" leaves the merge done; after every earlier step it must be
        // absent.
        EXPECT_EQ(merged(drop), steps[i] == "commit");
        const std::string stored = scalar("SELECT result_json FROM contact_write_receipts WHERE operation_id='" + op + "'");
        auto resent = call(VANTREL_TEST_CMD, a);
        ASSERT_TRUE(resent.succeeded()) << resent.out << resent.err;
        // stored is empty when no receipt was committed. The resend then performs a fresh merge,
        // so there is nothing to compare it with.
        if (!stored.empty()) {
            EXPECT_EQ(value_of(first_line(resent.out)), stored);
        }
        auto again = call(VANTREL_TEST_CMD, a);
        // A third send finds the receipt and must give the resend's output unchanged.
        EXPECT_EQ(again.out, resent.out);
        EXPECT_TRUE(merged(drop));
        EXPECT_TRUE(whole_or_absent(keep, drop, op));
    }
}

// Merges whose processes are killed at random moments of their life (start-up, transaction,
// answer), each sent again until it answers: never half a merge, and the answer of a resent
// merge is the one stored.
TEST_F(ContactHarness, MergesKilledAtRandomMomentsAreNeverHalfDone) {
    constexpr int kMerges = 16;
    std::mt19937 random(std::random_device{}());
    using ms = std::chrono::milliseconds;
    // typical is a running estimate of how long a successful run takes, in ms. The first two
    // attempts get a random timeout between 1 and 1.2 × typical, 1 to 180 ms at the start, so they
    // are often killed part way through. From the third attempt the limit is 60 s, so every merge
    // finishes.
    double typical = 150;
    int kills = 0;
    for (int n = 0; n < kMerges; ++n) {
        const auto [keep, drop] = guardians(100 + n);
        const std::string op = "random-" + std::to_string(n);
        const json a = merge_args(keep, drop, op);
        std::string answered;
        for (int attempt = 0;; ++attempt) {
            const auto started = std::chrono::steady_clock::now();
            const ms timeout = attempt < 2 ? ms(std::uniform_int_distribution<int>(1, static_cast<int>(1.2 * typical))(random)) : ms(60000);
            auto o = call(VANTREL_TEST_CMD, a, timeout);
            // A timeout means the harness killed the process. Before the resend, the database must
            // be intact and the merge whole or absent.
            if (o.timed_out) {
                ++kills;
                ASSERT_EQ(integrity(), "ok");
                ASSERT_TRUE(whole_or_absent(keep, drop, op)) << "merge " << n;
                continue;
            }
            ASSERT_TRUE(o.succeeded()) << o.err << o.out;
            // The estimate moves 30% toward each measured run: from 150 ms, a 250 ms run gives 0.7
            // × 150 + 0.3 × 250 = 180.
            typical = 0.7 * typical + 0.3 * std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            answered = value_of(first_line(o.out));
            break;
        }
        EXPECT_TRUE(merged(drop));
        EXPECT_EQ(answered, scalar("SELECT result_json FROM contact_write_receipts WHERE operation_id='" + op + "'"));
        auto replay = call(VANTREL_TEST_CMD, a);
        EXPECT_EQ(value_of(first_line(replay.out)), answered);
    }
    // With no kill at all the test would prove nothing about interruptions. Exactly kMerges
    // receipts, one per merge, must remain however many retries there were.
    EXPECT_GT(kills, 0);
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(number("SELECT count(*) FROM contact_write_receipts"), kMerges);
}
