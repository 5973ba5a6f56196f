// One IDLE watcher through every state against the scripted peer: a failed connection, a
// refused EXAMINE, an IDLE that times out and one that is woken, a refused IDLE, a lost
// connection, and the stop; with its events, its log lines and its back-off.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "mail/imap_client/imap_idle.hpp"
#include "runtime/events.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/temp_home.hpp"
#include "support/test_clock.hpp"

namespace vantrel::imap_idle {
namespace {

using namespace test_support::script;
using nlohmann::json;
using test_support::ScriptedImapPeer;
using test_support::TempHome;
using test_support::TestClock;

// Fixture that keeps the IDLE watcher's events for this test's login and shortens the IDLE wait,
// so that a silent IDLE ends within the test.
class ScriptedPeerIdleWatcher : public ::testing::Test {
protected:
    ScriptedPeerIdleWatcher() {
        // The sink can be called from the watcher's thread, so the vector is guarded. Waiters are
        // woken on every call, even for an event that is filtered out. Only events named kEvent
        // for kLogin are kept, so events for other logins or of other names do not shift the
        // expected order.
        events::set_sink([this](const std::string& name, const json& payload) {
            std::lock_guard guard(mutex_);
            if (name == kEvent && payload.value("email", "") == kLogin) seen_.push_back(payload);
            changed_.notify_all();
        });
        // At 300 ms, a silent IDLE on the third connection ends quickly and is renewed with DONE.
        set_idle_wait(std::chrono::milliseconds(300));
    }
    ~ScriptedPeerIdleWatcher() override {
        // The sink is cleared before the members it captures are destroyed, and the wait is set to
        // 240 s for the tests that follow.
        events::set_sink({});
        set_idle_wait(std::chrono::seconds(240));
    }
    // Blocks for up to 60 s until at least count events are kept. It returns false on timeout, so
    // the caller's ASSERT stops the test instead of hanging.
    bool wait_events(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the test can read it while the watcher thread may
    // still be adding events.
    std::vector<json> seen() {
        std::lock_guard guard(mutex_);
        return seen_;
    }

    static constexpr const char* kLogin = "veille@ac-test.fr";
    TempHome home;
    TestClock clock;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> seen_;
};

// Builds the payload that an event must equal exactly. JSON equality compares every key, so error
// and error_kind are added only when given, and any extra key in the real event fails the match.
json event(const char* kind, std::optional<std::string> error = {}, std::optional<std::string> error_kind = {}) {
    json e{{"folder", "INBOX"}, {"email", "veille@ac-test.fr"}, {"kind", kind}};
    if (error) e["error"] = *error;
    if (error_kind) e["error_kind"] = *error_kind;
    return e;
}

TEST_F(ScriptedPeerIdleWatcher, EveryStateOfAWatcher) {
    // The reply to a successful EXAMINE, where $tag stands for the tag of the command being
    // answered.
    const json examined = send("* 1 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n$tag OK [READ-ONLY] done\r\n");
    const json done_ok = send("$tag OK IDLE terminated\r\n");
    // Each connection covers one state. The first has no greeting. The second refuses EXAMINE and
    // then logs out. The third is a working session: a silent IDLE, then an IDLE woken by the
    // EXISTS among its untagged lines (the notify event), then a refused IDLE whose DONE draws a
    // BAD, and then a logout. The fourth has an IDLE cut by the peer. The fifth has an IDLE held
    // open until the stop.
    auto peer = std::make_unique<ScriptedImapPeer>(
        home.home() / "peer",
        connections({
            {close_now()},  // no greeting at all
            {greeting(), expect(), ok(), expect(), send("$tag NO no such folder\r\n"), expect(),
             send("* BYE\r\n$tag OK bye\r\n"), close_now()},
            {greeting(), expect(), ok(), expect(), examined,
             expect(), send("+ idling\r\n"), literal_data(), done_ok,                    // silence: renewed
             expect(), send("+ idling\r\n* OK Still here\r\n* 3 EXISTS\r\n* 1 RECENT\r\n"), literal_data(), done_ok,
             expect(), send("$tag NO not now\r\n"), literal_data(), send("$tag BAD no IDLE running\r\n"),
             expect(), send("* BYE\r\n$tag OK bye\r\n"), close_now()},
            {greeting(), expect(), ok(), expect(), examined, expect(), send("+ idling\r\n"), close_now()},
            {greeting(), expect(), ok(), expect(), examined, expect(), send("+ idling\r\n"), hold()},
        }));
    // The client is made to accept the peer's certificate, and the login is routed to the peer's
    // port.
    home.env().set("VANTREL_TEST_CA", peer->ca());
    test_support::point_login_at(kLogin, peer->port());

    // Captures stderr for the whole run, so the back-off and log lines from every connection end
    // up in one string.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(imap_idle_start_blocking({kLogin, "pw", {"INBOX"}}).ok);
    // The first four connections produce eight events. The ninth comes only after the stop.
    ASSERT_TRUE(wait_events(8));
    // The 18 lines are 3 from the refused-EXAMINE connection, 9 from the working one and 3 from
    // each of the last two; the first connection sends nothing. Waiting for them ensures the last
    // connection is inside its IDLE before the stop.
    EXPECT_TRUE(peer->wait_received(18));
    imap_idle_stop_blocking();
    // The stop ends the held IDLE, which produces the ninth event.
    ASSERT_TRUE(wait_events(9));
    // Gives the watcher thread time to write its last lines, such as "thread terminé", before
    // stderr is read back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string log = testing::internal::GetCapturedStderr();

    const std::vector<json> expected{
        event("error", "connexion : IMAP greeting: Connection Lost"),
        event("error", "EXAMINE : No Response: no such folder"),
        event("reconnected"),
        event("notify"),
        event("error", "IDLE : No Response: not now"),
        event("reconnected"),
        event("error", "IDLE : Connection Lost", "connection_lost"),
        event("reconnected"),
    };
    auto got = seen();
    ASSERT_GE(got.size(), 9u);
    EXPECT_EQ(std::vector<json>(got.begin(), got.begin() + 8), expected);
    EXPECT_EQ(got[8].at("kind"), "error");  // the stop ends the wait
    // rfind at position 0 is a prefix test, so the message only has to begin with "IDLE : ".
    EXPECT_EQ(got[8].at("error").get<std::string>().rfind("IDLE : ", 0), 0u);

    // Back-offs: 5, then 10 after a failure, back to 5 once EXAMINE succeeded.
    std::vector<std::string> backoffs;
    // Captures the number of seconds in each back-off line, in log order.
    const std::regex backoff(R"(\[imap_idle\] backoff (\d+)s avant reconnexion\.)");
    for (std::sregex_iterator it(log.begin(), log.end(), backoff), end; it != end; ++it) backoffs.push_back((*it)[1]);
    ASSERT_GE(backoffs.size(), 4u) << log;
    // The first value is 5, after the lost greeting. The second is 10, after the refused EXAMINE.
    // The third is 5, after the refused IDLE on a connection whose EXAMINE had succeeded. The
    // fourth is 5, after the lost connection.
    EXPECT_EQ(std::vector<std::string>(backoffs.begin(), backoffs.begin() + 4),
              (std::vector<std::string>{"5", "10", "5", "5"}));
    for (const char* line : {"[imap_idle] INBOX — connexion échouée : IMAP greeting: Connection Lost",
                             "[imap_idle] INBOX — EXAMINE échoué : No Response: no such folder",
                             "[imap_idle] INBOX — erreur IDLE : No Response: not now",
                             "[imap_idle] Signal d'arrêt → INBOX", "[imap_idle] INBOX — thread terminé."})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    const auto lines = peer->received();
    ASSERT_EQ(lines.size(), 18u);
    // Entries 3 to 13 are the whole working connection plus the first two lines of the connection
    // that is cut. Tags restart at a1 on each connection, and a DONE is sent even after the
    // refused a5 IDLE.
    const std::vector<std::string> third(lines.begin() + 3, lines.begin() + 14);
    EXPECT_EQ(third, (std::vector<std::string>{"a1 LOGIN \"veille@ac-test.fr\" \"pw\"\r\n", "a2 EXAMINE \"INBOX\"\r\n",
                                               "a3 IDLE\r\n", "DONE\r\n", "a4 IDLE\r\n", "DONE\r\n", "a5 IDLE\r\n",
                                               "DONE\r\n", "a6 LOGOUT\r\n", "a1 LOGIN \"veille@ac-test.fr\" \"pw\"\r\n",
                                               "a2 EXAMINE \"INBOX\"\r\n"}));
}

}  // namespace
}  // namespace vantrel::imap_idle
