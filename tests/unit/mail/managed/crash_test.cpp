// The managed send interrupted: the harness running a real send killed with SIGKILL before the
// reservation, after it, during DATA, after the server's 250 and during the Sent copy; then a
// reconciliation, after which nothing is left 'sending', nothing was delivered twice and no
// receipt is lost. Also eight threads with one request and token, and a reconciliation in
// another process while a send stalls in DATA.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "mail/smtp_client/managed/execute.hpp"
#include "mail/smtp_client/managed/projection.hpp"
#include "runtime/paths.hpp"
#include "support/migration_crash.hpp"
#include "support/peers/peer_process.hpp"
#include "unit/mail/managed/managed_fixture.hpp"

namespace vantrel::managed_test {
namespace {

using namespace smtp_client::managed;

struct Killed {
    std::string where;
    json scenario;
    std::string fault_point;   // the harness kills itself there, or
    bool kill_during_data = false;  // the test kills it once the peer holds the data
    bool delivered;            // whether the peer holds the mail afterwards
    bool claimed;              // whether the row was claimed
};

pid_t spawn_send(const ManagedSpace& space, const json& request, const fs::path& log) {
    const fs::path input = space.home.home() / "send.json";
    test_support::write_file(input, ManagedSpace::send_args(request));
    std::vector<std::string> args = account_commands();
    args.insert(args.end(), {"smtp_send_managed", "-"});
    return test_support::spawn_program(VANTREL_TEST_CMD, args, input, log);
}

int wait_end(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(SmtpManagedSlowCrash, KilledAnywhereTheReconciliationSettlesWithoutASecondDelivery) {
    const std::vector<Killed> cases{
        {"before the reservation", json::object(), "managed_held", false, false, false},
        {"after the reservation", json::object(), "managed_reserved", false, false, true},
        {"during DATA", {{"stall", "END"}}, "", true, true, true},
        {"after the server's 250", json::object(), "managed_submitted", false, true, true},
        {"during the copy", json::object(), "managed_archive_unknown", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ManagedSpace space(login_name());
        MailPeers peers(space, c.scenario);
        const int64_t id = space.queue(space.payload());
        const std::string token = fresh_token();
        const json request = space.request(id, token);
        if (!c.fault_point.empty()) space.home.env().set("VANTREL_TEST_FAULT_POINT", c.fault_point);
        const pid_t pid = spawn_send(space, request, space.home.home() / "send.log");
        ASSERT_GT(pid, 0);
        if (c.kill_during_data) {
            ASSERT_TRUE(peers.smtp.wait_for("data", 1));
            ::kill(pid, SIGKILL);
        }
        const int status = wait_end(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << test_support::read_file(space.home.home() / "send.log");
        space.home.env().unset("VANTREL_TEST_FAULT_POINT");

        EXPECT_EQ(space.row(id)["status"], c.claimed ? "sending" : "pending");
        EXPECT_EQ(space.number("SELECT count(*) FROM smtp_attempt_receipts WHERE token='" + token + "'"), c.claimed ? 1 : 0);
        const auto reconciled = harness({"smtp_send_managed", space.reconcile_args()});
        ASSERT_EQ(reconciled.lines.size(), 1u) << reconciled.outcome.err;
        EXPECT_TRUE(reconciled.lines[0].contains("value")) << reconciled.lines[0].dump();

        const json row = space.row(id);
        EXPECT_NE(row["status"], "sending");
        EXPECT_EQ(peers.delivered(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            const bool settled = row["status"] == "sent" || (row["status"] == "error" && row["error_kind"] == "unknown");
            EXPECT_TRUE(settled) << row.dump();
        }
        // No receipt lost, and the copy filed at most once.
        EXPECT_EQ(space.number("SELECT count(*) FROM smtp_attempt_receipts WHERE token='" + token + "'"), c.claimed ? 1 : 0);
        const std::string message_id = space.scalar("SELECT message_id FROM smtp_attempt_receipts WHERE token='" + token + "'");
        if (c.claimed) {
            EXPECT_LE(peers.copies(space.user, "Sent", message_id), 1u);
        }

        // Nothing is resent on its own: the row that stayed pending goes out once, on request.
        if (!c.claimed) {
            const auto sent = harness({"smtp_send_managed", ManagedSpace::send_args(space.request(id, fresh_token()))});
            EXPECT_EQ(sent.value()["smtp_outcome"], "accepted") << sent.outcome.err;
            EXPECT_EQ(peers.delivered(), 1u);
        }
    }
}

TEST(SmtpManagedSlowConcurrency, EightThreadsWithOneRequestDeliverOnce) {
    ManagedSpace space(login_name());
    MailPeers peers(space);
    const fs::path config = paths::base_dir("$APPCONFIG").value();
    const int64_t id = space.queue(space.payload());
    const auto request = space.request(id, fresh_token()).get<ManagedSendRequest>();
    std::vector<Result<ManagedSendResult>> answers(8, err("unset"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            Network network;
            answers[i] = execute_in(space.home.app_data(), config, request, network);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(peers.delivered(), 1u);
    size_t accepted_here = 0;
    for (const auto& a : answers) {
        if (!a) {
            EXPECT_EQ(a.error(), "smtp_attempt_in_flight");
            continue;
        }
        EXPECT_TRUE(a.value().reserved);
        EXPECT_TRUE(a.value().smtp_outcome == "accepted" || a.value().smtp_outcome == "unknown") << a.value().smtp_outcome;
        accepted_here += a.value().appended_to.has_value();
    }
    EXPECT_EQ(accepted_here, 1u);
    EXPECT_EQ(space.row(id)["status"], "sent");
}

TEST(SmtpManagedSlowConcurrency, AReconciliationInAnotherProcessLeavesARowStillBeingSentAlone) {
    ManagedSpace space(login_name());
    MailPeers peers(space, {{"stall", "END"}});
    const fs::path config = paths::base_dir("$APPCONFIG").value();
    const int64_t id = space.queue(space.payload());
    const std::string token = fresh_token();
    const json request = space.request(id, token);
    const pid_t pid = spawn_send(space, request, space.home.home() / "send.log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(peers.smtp.wait_for("data", 1));

    // This process is the second one: the attempt is not in its own set.
    auto while_sending = reconcile_in(space.home.app_data(), config, ReconcileRequest{space.address(), space.space});
    ASSERT_TRUE(while_sending) << while_sending.error();
    EXPECT_EQ(while_sending.value().projected, 0u);
    EXPECT_EQ(space.row(id)["status"], "sending");
    // A replay of the same request from here does not close it either.
    Network network;
    auto replayed = execute_in(space.home.app_data(), config, request.get<ManagedSendRequest>(), network);
    if (replayed) {
        EXPECT_EQ(replayed.value().smtp_outcome, "unknown");
        EXPECT_FALSE(replayed.value().outbox_projected);
    } else {
        EXPECT_EQ(replayed.error(), "smtp_attempt_in_flight");
    }
    EXPECT_EQ(space.row(id)["status"], "sending");

    ::kill(pid, SIGKILL);
    wait_end(pid);
    auto after = reconcile_in(space.home.app_data(), config, ReconcileRequest{space.address(), space.space});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after.value().projected, 1u);
    EXPECT_EQ(space.row(id)["status"], "error");
    EXPECT_EQ(space.row(id)["error_kind"], "unknown");
}

}  // namespace
}  // namespace vantrel::managed_test
