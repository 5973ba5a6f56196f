// The session pools: sizes, slots, the reuse of sessions by age, the SELECT and UIDVALIDITY
// steps of the runners, and what a failure does to the slot. Time is the test clock's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/pool.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/temp_home.hpp"
#include "support/test_clock.hpp"

namespace vantrel::imap_pool {
namespace {

using namespace test_support::script;
using test_support::ScriptedImapPeer;
using test_support::TempHome;
using test_support::TestClock;

TEST(ImapPoolSizes, FromTheEnvironment) {
    TempHome home;
    // Values are clamped to 1..10 and anything unparsable gives the default 2, including spaces, a
    // minus sign, an empty value and a number too large for 64 bits; a plus sign is accepted, and
    // the largest 64-bit value parses and clamps to 10.
    const std::pair<std::optional<std::string>, size_t> cases[] = {
        {std::nullopt, 2}, {"0", 1}, {"1", 1}, {"9", 9}, {"10", 10}, {"25", 10}, {" 4", 2}, {"4 ", 2},
        {"four", 2},       {"+4", 4}, {"-4", 2}, {"", 2}, {"+", 2},   {"99999999999999999999999", 2},
        {"18446744073709551615", 10},
    };
    for (const auto& [value, size] : cases) {
        if (value) home.env().set("VANTREL_IMAP_POOL_BACKGROUND", *value);
        else home.env().unset("VANTREL_IMAP_POOL_BACKGROUND");
        EXPECT_EQ(read_env_pool_size("VANTREL_IMAP_POOL_BACKGROUND", 2), size) << value.value_or("(absent)");
    }
    home.env().set("VANTREL_IMAP_POOL_INTERACTIVE", "1");
    home.env().set("VANTREL_IMAP_POOL_BACKGROUND", "25");
    // The login is trimmed and lower-cased, so the padded mixed-case form and the plain one share
    // the same pair.
    PoolPair& pair = pools_for(" Taille@AC-test.fr ");
    EXPECT_EQ(pair.interactive.size(), 1u);
    EXPECT_EQ(pair.background.size(), 10u);
    EXPECT_EQ(&pools_for("taille@ac-test.fr"), &pair);
    home.env().set("VANTREL_IMAP_POOL_INTERACTIVE", "5");
    EXPECT_EQ(pools_for("taille@ac-test.fr").interactive.size(), 1u);  // sizes are fixed at creation
}

TEST(ImapPoolSlots, AWaitingCallerWaitsForSlotZero) {
    PoolPair pair;
    // Two empty background slots, acquired in index order: the first guard gets slot 0, the second
    // slot 1.
    for (int i = 0; i < 2; ++i) pair.background.push_back(std::make_unique<Slot>());
    auto zero = std::make_unique<SlotGuard>(acquire_slot(pair.background));
    auto one = std::make_unique<SlotGuard>(acquire_slot(pair.background));
    EXPECT_EQ(&zero->slot(), pair.background[0].get());
    EXPECT_EQ(&one->slot(), pair.background[1].get());
    // The third caller blocks in another thread until a slot it will take is released.
    auto third = std::async(std::launch::async, [&] { return &acquire_slot(pair.background).slot(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it find both slots taken
    // Freeing slot 1 does not wake the waiter within 300 ms; only freeing slot 0 does, and that is
    // the slot it gets.
    one.reset();
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    zero.reset();
    EXPECT_EQ(third.get(), pair.background[0].get());

    // A slot poisoned by a work that threw is passed over while another is free.
    try {
        // The guard is destroyed by the unwinding of a throw, which marks slot 0 poisoned.
        SlotGuard poisoned = acquire_slot(pair.background);
        throw std::runtime_error("panne");
    } catch (const std::runtime_error&) {
    }
    // With slot 0 poisoned and slot 1 free, acquisition passes over slot 0.
    EXPECT_EQ(&acquire_slot(pair.background).slot(), pair.background[1].get());
}

TEST(ImapPoolErrors, ConnectionLossTexts) {
    // Server answers (No Response, Bad Response), stale UID validity, a failed login and empty
    // text are not connection losses, even when their words sound like one.
    const std::pair<std::string, bool> cases[] = {
        {"IDLE : Connection Lost", true},
        {"SELECT INBOX: No Response: connection to backend lost", false},
        {"X: Bad Response: timed out", false},
        {"Broken pipe (os error 32)", true},
        {"Resource temporarily unavailable (os error 11)", true},
        {"SELECT a: Unable to parse status response", true},
        {"TLS connect: …", true},
        {"unexpected EOF", true},
        {"La connexion s\u2019est interrompue", true},
        {"Une connexion existante a dû être fermée par l'hôte distant", true},
        {"Cannot assign requested address", true},
        {"SELECT Archives/tls: Encountered unexpected parse response", true},  // the folder's name counts
        {"STALE_UIDVALIDITY: attendu 1, serveur 2 sur INBOX", false},
        {"AUTH_FAILED: refused", false},
        {"", false},
    };
    for (const auto& [text, lost] : cases) EXPECT_EQ(is_connection_error(text), lost) << text;
}

// Pools live for the whole process, so each test uses a login built from its name to get pools of
// its own.
class ScriptedPeerPool : public ::testing::Test {
protected:
    // Each test has a login of its own: pools live as long as the process.
    std::string login() const {
        return std::string("pool-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "@ac-test.fr";
    }
    // The peer lives under the test home, its CA is set in the environment for TLS, and the test's
    // login is pointed at its port.
    std::unique_ptr<ScriptedImapPeer> start(const nlohmann::json& scenario, const std::string& name = "peer") {
        auto peer = std::make_unique<ScriptedImapPeer>(home.home() / name, scenario);
        home.env().set("VANTREL_TEST_CA", peer->ca());
        point_login_at(*peer);
        return peer;
    }
    void point_login_at(const ScriptedImapPeer& peer) { test_support::point_login_at(login(), peer.port()); }
    // Sends one NOOP and gives 1, or the session's error prefixed with NOOP.
    static Result<int> noop(imap::Session& s) {
        auto r = s.noop();
        if (!r) return err("NOOP: " + r.error().display());
        return 1;
    }

    TempHome home;
    TestClock clock;
};

// The greeting, the LOGIN and its OK, common to each connection.
std::vector<nlohmann::json> logged_in() { return {greeting(), expect(), ok()}; }
// A SELECT answer carrying the given UIDVALIDITY.
nlohmann::json selected(uint32_t uidvalidity) {
    return send("* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidvalidity) + "] UIDs valid\r\n$tag OK [READ-WRITE] done\r\n");
}

TEST_F(ScriptedPeerPool, SessionsAreReusedByAgeAndFoldersSelectedOnce) {
    auto first = logged_in();
    for (auto step : {expect(), selected(42), expect(), ok(), expect(), ok(), expect(), ok(),  // SELECT, 3 works
                      expect(), ok(), expect(), ok(), expect(), ok(),               // work at 60 s, probe, work
                      expect(), send("* BYE bye\r\n$tag OK done\r\n"), hold()})
        first.push_back(step);
    auto second = logged_in();
    for (auto step : {expect(), selected(42), expect(), ok(), hold()}) second.push_back(step);
    auto peer = start(connections({first, second}));

    const std::string user = login();
    ASSERT_TRUE(with_folder_session_background<int>(user, "pw", "INBOX", noop));
    ASSERT_TRUE(with_folder_session_background<int>(user, "pw", "INBOX", noop));
    ASSERT_TRUE(with_folder_session_background_expect<int>(user, "pw", "INBOX", 42u, noop));
    // The expected 43 fails against the 42 already known without sending a new SELECT: six
    // commands are received by the next check.
    auto stale = with_folder_session_background_expect<int>(user, "pw", "INBOX", 43u, noop);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "STALE_UIDVALIDITY: attendu 43, serveur 42 sur INBOX");

    clock.advance(std::chrono::seconds(60));  // exactly 60 s: no probe
    ASSERT_TRUE(with_folder_session_background<int>(user, "pw", "INBOX", noop));
    EXPECT_EQ(peer->received().size(), 6u);
    // 61 seconds idle: a probing NOOP comes before the work's own.
    clock.advance(std::chrono::seconds(61));  // a NOOP first
    ASSERT_TRUE(with_folder_session_background<int>(user, "pw", "INBOX", noop));
    // After another 301 seconds the session is logged out and a new connection logs in and selects
    // again.
    clock.advance(std::chrono::seconds(301));  // logged out and replaced
    ASSERT_TRUE(with_folder_session_background<int>(user, "pw", "INBOX", noop));

    const std::vector<std::string> expected{
        "a1 LOGIN \"" + user + "\" \"pw\"\r\n", "a2 SELECT \"INBOX\"\r\n", "a3 NOOP\r\n", "a4 NOOP\r\n", "a5 NOOP\r\n",
        "a6 NOOP\r\n", "a7 NOOP\r\n", "a8 NOOP\r\n", "a9 LOGOUT\r\n",
        "a1 LOGIN \"" + user + "\" \"pw\"\r\n", "a2 SELECT \"INBOX\"\r\n", "a3 NOOP\r\n"};
    EXPECT_EQ(peer->received(), expected);
    EXPECT_EQ(peer->connections(), 2u);
}

// With no UIDVALIDITY in the SELECT answer, every call selects again and fails as stale; the work
// never runs, so only LOGIN and two SELECTs arrive.
TEST_F(ScriptedPeerPool, AMissingUidValiditySelectsAgainEachTime) {
    auto steps = logged_in();
    for (int i = 0; i < 2; ++i) {
        steps.push_back(expect());
        steps.push_back(send("* 3 EXISTS\r\n$tag OK done\r\n"));
    }
    steps.push_back(hold());
    auto peer = start(one(steps));
    for (int i = 0; i < 2; ++i) {
        auto r = with_folder_session_background_expect<int>(login(), "pw", "Sent", 7u, noop);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "STALE_UIDVALIDITY: attendu 7, serveur inconnu sur Sent");
    }
    EXPECT_EQ(peer->received().size(), 3u);  // LOGIN, SELECT, SELECT
}

TEST_F(ScriptedPeerPool, ALostConnectionEmptiesTheSlotAndANoAnswerKeepsIt) {
    auto first = logged_in();
    // A tagged NO keeps the session; an answer tagged a1 for a later command is taken as a parse
    // failure, which empties the slot.
    for (auto step : {expect(), send("$tag NO not now\r\n"),                // kept
                      expect(), send("* 2 EXISTS\r\na1 OK stale\r\n"), hold()})  // a stale completion
        first.push_back(step);
    auto second = logged_in();
    for (auto step : {expect(), send("$tag NO [NONEXISTENT] Mailbox doesn't exist: Nope\r\n"), expect(), ok(), hold()})
        second.push_back(step);
    auto peer = start(connections({first, second}));
    const std::string user = login();
    EXPECT_EQ(with_session_background<int>(user, "pw", noop).error(), "NOOP: No Response: not now");
    EXPECT_EQ(with_session_background<int>(user, "pw", noop).error(), "NOOP: Unable to parse status response");
    EXPECT_EQ(peer->connections(), 1u);

    // The next runner connects anew; a SELECT refused by the server is diagnosed and keeps it.
    auto refused = with_folder_session_background_expect_diagnosed<int>(user, "pw", "Nope", std::nullopt, noop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "SELECT Nope: No Response: [NONEXISTENT] Mailbox doesn't exist: Nope");
    EXPECT_EQ(refused.error().kind, "no");
    EXPECT_TRUE(with_session_background<int>(user, "pw", noop));
    EXPECT_EQ(peer->connections(), 2u);
}

// The login's server changes: the pooled session of the old one is logged out and the next
// command logs in on the new one.
TEST_F(ScriptedPeerPool, ANewServerForTheLoginIsUsedByTheNextCommand) {
    auto old_server = logged_in();
    for (auto step : {expect(), ok(), expect(), send("* BYE\r\n$tag OK bye\r\n"), hold()}) old_server.push_back(step);
    auto new_server = logged_in();
    for (auto step : {expect(), ok(), hold()}) new_server.push_back(step);
    auto a = start(one(old_server), "a");
    // The second peer is started without pointing the login at it, so the first command still goes
    // to the old server.
    auto b = std::make_unique<ScriptedImapPeer>(home.home() / "b", one(new_server));
    ASSERT_TRUE(with_session_background<int>(login(), "pw", noop));
    point_login_at(*b);
    ASSERT_TRUE(with_session_background<int>(login(), "pw", noop));
    // The old session ends with LOGOUT once the login points elsewhere; the new server sees only
    // LOGIN and the NOOP.
    EXPECT_EQ(a->received().back(), "a3 LOGOUT\r\n");
    EXPECT_EQ(b->received().size(), 2u);
}

TEST_F(ScriptedPeerPool, AFailedProbeAndAFailedConnectionLeaveTheSlotEmpty) {
    // First connection: the work, then a probe after 100 seconds answered by a close; second: a
    // refused login; third: a good one.
    auto peer = start(connections({{greeting(), expect(), ok(), expect(), ok(), expect(), close_now()},
                                   {greeting(), expect(), send("$tag NO [AUTHENTICATIONFAILED] no\r\n"), hold()},
                                   {greeting(), expect(), ok(), expect(), ok(), hold()}}));
    const std::string user = login();
    ASSERT_TRUE(with_session_background<int>(user, "pw", noop));
    clock.advance(std::chrono::seconds(100));
    // The failed probe leads to a new connection in the same call, whose refused login fails the
    // call with AUTH_FAILED and leaves the slot empty for the third connection.
    auto r = with_session_background<int>(user, "pw", noop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AUTH_FAILED: No Response: [AUTHENTICATIONFAILED] no");
    EXPECT_TRUE(with_session_background<int>(user, "pw", noop));
    EXPECT_EQ(peer->connections(), 3u);
}

}  // namespace
}  // namespace vantrel::imap_pool
