// A 5,000-envelope bulk_sync_mails (half new mail, half known rows whose marks change) run by
// the command harness and killed with SIGKILL at random moments: every kill leaves the whole
// batch or none of it, and a sound file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/migration_crash.hpp"
#include "unit/mail/store_fixture.hpp"

#ifndef VANTREL_CMD
#error "VANTREL_CMD must name build/vantrel-cmd"
#endif

using namespace vantrel;
using namespace vantrel::mail_store_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKnown = 2500;
constexpr int kNew = 2500;
constexpr int kKills = 30;

std::string message_id(int i) { return "<m" + std::to_string(i) + "@ecole.fr>"; }

// What a kill may leave: the store before the batch, or after it.
enum class Left { Before, After, Other };

struct Look {
    Left left = Left::Other;
    std::string integrity;
    int64_t rows = 0, unread = 0;
};

Look look_at(const fs::path& file) {
    auto conn = test_support::open_plain(file);
    Look look;
    look.integrity = test_support::text_of(conn, "PRAGMA integrity_check");
    look.rows = count(conn, "SELECT COUNT(*) FROM mails");
    look.unread = count(conn, "SELECT COUNT(*) FROM mails WHERE is_unread = 1");
    // Before: the known rows, all unread. After: every envelope, the known ones read now and
    // the new ones unread.
    if (look.rows == kKnown && look.unread == kKnown) look.left = Left::Before;
    if (look.rows == kKnown + kNew && look.unread == kNew) look.left = Left::After;
    return look;
}

}  // namespace

TEST(MailStoreCrash, AKilledBatchLeavesAllOrNothing) {
    School s;
    {
        auto conn = s.open();
        sql(conn, "BEGIN");
        for (int i = 0; i < kKnown; ++i)
            add_mail(conn, {{"origin_uid", std::to_string(i + 1)}, {"origin_message_id", message_id(i)},
                            {"is_unread", 1}, {"body_text", std::string(2000, 'x')}});
        sql(conn, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const fs::path pristine = s.home.home() / "pristine.db";
    fs::copy_file(s.db, pristine);

    Json mails = Json::array();
    for (int i = 0; i < kKnown + kNew; ++i)
        mails.push_back({{"uid", i + 1}, {"uidvalidity", 7}, {"message_id", message_id(i)}, {"folder", "INBOX"},
                         {"to_json", "[]"}, {"received_at", "2025-01-06T08:00:00Z"}, {"headers_json", "{}"},
                         {"is_unread", i >= kKnown}, {"flagged", false}});
    const fs::path input = s.home.home() / "batch.json";
    test_support::write_file(input, Json{{"accountEmail", kAccount}, {"mails", mails}}.dump());
    const fs::path log = s.home.home() / "harness.log";
    const std::vector<std::string> args = {"bulk_sync_mails", "-"};

    // One whole run: its answer and its length, the span the kills are drawn from.
    auto started = Clock::now();
    int status = 0;
    pid_t pid = test_support::spawn_program(VANTREL_CMD, args, input, log);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const double whole_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test_support::read_file(log);
    const Json answer = Json::parse(test_support::read_file(log));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["new_count"], kNew);
    EXPECT_EQ(answer["value"]["flags_updated"], kKnown);
    EXPECT_EQ(look_at(s.db).left, Left::After);
    RecordProperty("whole_run_ms", static_cast<int>(whole_ms));

    std::mt19937 random(30);
    std::uniform_real_distribution<double> moment(0, whole_ms);
    int before = 0, after = 0;
    for (int round = 1; round <= kKills; ++round) {
        test_support::put_in_place(pristine, s.db);
        pid = test_support::spawn_program(VANTREL_CMD, args, input, log);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(moment(random)));
        ::kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const Look look = look_at(s.db);
        EXPECT_EQ(look.integrity, "ok") << "tour " << round;
        EXPECT_NE(look.left, Left::Other) << "tour " << round << " : " << look.rows << " messages, " << look.unread
                                          << " non lus";
        (look.left == Left::Before ? before : after) += look.left != Left::Other;
    }
    RecordProperty("left_before", before);
    RecordProperty("left_after", after);
}
