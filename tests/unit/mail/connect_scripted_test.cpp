// Connection establishment against the scripted peer: how LOGIN answers are classified, the
// cool-down of a saturated server, the TLS budget of a listener that never speaks TLS, and the
// resolver pool's own limits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mail/imap_client/connect.hpp"
#include "mail/imap_client/imap_dns.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "support/test_clock.hpp"

namespace vantrel::imap_pool {
namespace {

using namespace test_support::script;
using test_support::ScriptedImapPeer;
using test_support::TempHome;
using test_support::TestClock;

// Starts a scripted IMAP peer in a temporary home and sets VANTREL_TEST_CA to the peer's CA so the
// TLS handshake to it is accepted. connect logs in with a fixed account and the planted password
// on the peer's port. start must come first, since peer is null until then.
class ScriptedPeerConnect : public ::testing::Test {
protected:
    void start(const nlohmann::json& scenario) {
        peer = std::make_unique<ScriptedImapPeer>(home.home() / "peer", scenario);
        home.env().set("VANTREL_TEST_CA", peer->ca());
    }
    Result<Connected> connect(const std::string& host = "localhost") {
        return connect_session_with_stream("directrice@ac-test.fr", test_support::kPlantedMailPassword, host,
                                           static_cast<uint16_t>(peer->port()));
    }

    TempHome home;
    std::unique_ptr<ScriptedImapPeer> peer;
};

// AUTHENTICATIONFAILED and BAD count as AUTH_FAILED. UNAVAILABLE stays a plain login failure. An
// untagged BYE reads as a lost connection, and a tagged BYE as an unparsable status.
TEST_F(ScriptedPeerConnect, LoginAnswersAreClassified) {
    const std::pair<std::string, std::string> cases[] = {
        {"$tag NO [UNAVAILABLE] Temporary authentication failure.\r\n",
         "IMAP login: No Response: [UNAVAILABLE] Temporary authentication failure."},
        {"$tag NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
         "AUTH_FAILED: No Response: [AUTHENTICATIONFAILED] Authentication failed."},
        {"$tag BAD syntax\r\n", "AUTH_FAILED: Bad Response: syntax"},
        {"* BYE LOGIN failed, sorry\r\n", "IMAP login: Connection Lost"},
        {"$tag BYE no\r\n", "IMAP login: Unable to parse status response"},
    };
    std::vector<std::vector<nlohmann::json>> scripts;
    for (const auto& c : cases)
        scripts.push_back({greeting(), expect(), send("+ OK\r\n"), literal_data(), send(c.first), close_now()});
    start(connections(scripts));
    for (const auto& [answer, text] : cases) {
        auto r = connect();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
        // The planted password must not leak into the error text, whatever the answer.
        EXPECT_EQ(r.error().find("Pl4nted"), std::string::npos);
    }
}

TEST_F(ScriptedPeerConnect, TheGreetingIsNotInspectedAndTheTagsStartAtOne) {
    // The greeting is a BYE, yet the login and a NOOP still succeed.
    start(one({send("* BYE not really\r\n"), expect(), send("+ OK\r\n"), literal_data(), ok(), expect(), ok(), hold()}));
    auto r = connect();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r.value().session.noop());
    const auto lines = peer->received();
    // The peer records the LOGIN line, the password literal and the NOOP, in that order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("a1 LOGIN \"directrice@ac-test.fr\" {", 0), 0u);  // the password as a literal
    EXPECT_EQ(lines[2], "a2 NOOP\r\n");
    EXPECT_TRUE(r.value().second.valid());
}

// Three connections under way when the server says it is saturated: the first answer starts a
// cool-down of 30 s, the second (while it runs) doubles it, a good login clears it.
TEST_F(ScriptedPeerConnect, ASaturatedServerIsLeftAloneForAWhile) {
    // The test clock lets the cool-down countdown be advanced without waiting.
    TestClock clock;
    const std::string saturated = "$tag NO [UNAVAILABLE] Too many connections from your IP\r\n";
    auto login_then = [](const std::string& gate, const std::string& answer) {
        return std::vector<nlohmann::json>{greeting(), expect(), send("+ OK\r\n"), literal_data(), wait_file(gate),
                                           send(answer), hold()};
    };
    // Each script holds its answer until its gate file is touched, so the test picks when each
    // LOGIN is answered.
    start(connections({login_then("go1", saturated), login_then("go2", saturated), login_then("go3", "$tag OK in\r\n"),
                       login_then("go4", "$tag OK in\r\n")}));
    std::vector<std::future<Result<Connected>>> under_way;
    for (size_t n = 1; n <= 3; ++n) {
        under_way.push_back(std::async(std::launch::async, [&] { return connect("127.0.0.1"); }));
        // Waits for 2n lines, a LOGIN line and its literal per connection, so all three are at
        // login before any answer.
        ASSERT_TRUE(peer->wait_received(2 * n));
    }
    testing::internal::CaptureStderr();
    peer->touch("go1");
    auto first = under_way[0].get();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(),
              "CONN_COOLDOWN: serveur sature les connexions, réessai différé (No Response: [UNAVAILABLE] Too many "
              "connections from your IP)");
    EXPECT_NE(log.find("[imap_pool] saturation connexions (No Response: [UNAVAILABLE] Too many connections from "
                       "your IP) → cooldown 30s sur ce host"),
              std::string::npos)
        << log;

    // The host key is trimmed, so the padded address shares the cool-down and is refused before
    // connecting.
    auto refused = connect(" 127.0.0.1 ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CONN_COOLDOWN: serveur sature les connexions, nouvelle tentative dans 30s");
    EXPECT_EQ(peer->connections(), 3u);  // nothing reached the peer

    peer->touch("go2");
    ASSERT_FALSE(under_way[1].get());
    // A second saturation answer while the cool-down runs doubles it from 30 s to 60 s.
    EXPECT_EQ(connect("127.0.0.1").error(), "CONN_COOLDOWN: serveur sature les connexions, nouvelle tentative dans 60s");
    clock.advance(Millis(59750));
    // 250 ms remain, and the wait shown is rounded up to whole seconds.
    EXPECT_EQ(connect("127.0.0.1").error(), "CONN_COOLDOWN: serveur sature les connexions, nouvelle tentative dans 1s");
    EXPECT_EQ(peer->connections(), 3u);

    // The third connection was already waiting at login when the cool-down began, so its good
    // answer goes through and clears the cool-down. The fourth connection then reaches the peer.
    peer->touch("go3");
    auto third = under_way[2].get();
    ASSERT_TRUE(third) << third.error();
    peer->touch("go4");
    auto after = connect("127.0.0.1");
    EXPECT_TRUE(after) << after.error();
}

TEST_F(ScriptedPeerConnect, AListenerThatNeverSpeaksTlsUsesUpTheBudget) {
    // With socket waits skipped, the budget runs out without real time passing.
    TestClock clock(/*skip_socket_waits=*/true);
    start(one({no_tls()}));
    auto r = connect("127.0.0.1");  // an address literal: the whole budget goes to TCP and TLS
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("TLS connect: the handshake process was interrupted [imap-connect phase=tls "
                              "outcome=interrupted elapsed_ms=",
                              0),
              0u)
        << r.error();
    unsigned long long elapsed = 0, budget = 0;
    // The elapsed time and the budget are read back from the diagnostic suffix of the error.
    ASSERT_EQ(std::sscanf(r.error().c_str() + r.error().find("elapsed_ms="), "elapsed_ms=%llu timeout_ms=%llu]", &elapsed,
                          &budget),
              2);
    EXPECT_GE(elapsed, budget);  // the handshake used its whole budget…
    EXPECT_GE(budget, 29000u);   // …which was what TCP left of the 30 s
}

TEST(ImapConnectTexts, DiagnosticMilliseconds) {
    // suffix_ms rounds up to a multiple of 100 (101 gives 200). It clamps negatives to 0 and caps
    // at 3600000.
    const std::pair<int64_t, uint64_t> cases[] = {{0, 0}, {1, 100}, {100, 100}, {101, 200}, {29999, 30000},
                                                  {3600000, 3600000}, {7200000, 3600000}, {-5, 0}};
    for (const auto& [ms, shown] : cases) EXPECT_EQ(suffix_ms(Millis(ms)), shown) << ms;
    EXPECT_EQ(host_key("  IMAP.Ac-Lyon.FR "), "imap.ac-lyon.fr");
}

TEST(ImapConnectTexts, AddressOrder) {
    auto a = [](const char* ip) { return *net::parse_ip_literal(ip, 993); };
    auto shown = [](const std::vector<net::SocketAddress>& list) {
        std::string out;
        for (const auto& x : list) out += x.to_string() + " ";
        return out;
    };
    // Duplicates are dropped, and the order starts with an IPv4 address, then alternates with
    // IPv6. Addresses left over once the other family runs out follow in their given order.
    EXPECT_EQ(shown(order_addresses({a("::1"), a("::2"), a("10.0.0.1")})), "10.0.0.1:993 [::1]:993 [::2]:993 ");
    EXPECT_EQ(shown(order_addresses({a("10.0.0.1"), a("10.0.0.1"), a("::1")})), "10.0.0.1:993 [::1]:993 ");
    EXPECT_EQ(shown(order_addresses({a("10.0.0.1"), a("10.0.0.2"), a("10.0.0.3"), a("::1")})),
              "10.0.0.1:993 [::1]:993 10.0.0.2:993 10.0.0.3:993 ");
}

// A lookup that does not answer: the caller gives up at its deadline, the worker stays busy.
TEST(ImapResolver, DeadlinesCapacityAndLiterals) {
    TestClock clock(/*skip_socket_waits=*/true);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocked = [released](const std::string&, uint16_t) -> net::IoResult<imap_dns::Addresses> {
        released.wait();
        return imap_dns::Addresses{};
    };
    // With these arguments the pool has one worker and room for one queued job, as the steps below
    // show.
    auto pool = imap_dns::ResolverPool::create(1, 1, blocked, "vantrel-dns-t");
    ASSERT_TRUE(pool);
    const auto deadline = clock.now() + kConnectBudget;
    // The worker never answers, so the caller waits until the deadline and times out while the
    // worker stays busy.
    auto first = imap_dns::resolve_on(pool.value().get(), nullptr, "mail.ac-test.fr", 993, deadline);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text, "DNS resolution deadline exceeded");
    EXPECT_EQ(first.error().kind, net::IoKind::TimedOut);
    EXPECT_GE(clock.now() - (deadline - kConnectBudget), kConnectBudget);

    // The worker is still in the first lookup: one job waits in the queue, the next is refused.
    auto waiting = std::make_shared<imap_dns::Reply>();
    ASSERT_EQ(pool.value()->offer(imap_dns::Job{waiting, "b.ac-test.fr", 993, clock.now() + kConnectBudget}),
              imap_dns::ResolverPool::Offer::Queued);
    auto full = imap_dns::resolve_on(pool.value().get(), nullptr, "c.ac-test.fr", 993, clock.now() + kConnectBudget);
    // Releasing the blocked lookup before the asserts lets the worker finish, so the pool can end
    // with the test.
    release.set_value();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text, "DNS resolver capacity exhausted");
    EXPECT_EQ(full.error().kind, net::IoKind::WouldBlock);

    // Address literals never reach the workers, even when there are none.
    const auto creation = net::IoError::from_errno(EAGAIN);
    // With no pool and a recorded creation error, a literal is still parsed directly.
    auto literal = imap_dns::resolve_on(nullptr, &creation, "::1", 993, clock.now() + kConnectBudget);
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal.value()[0].to_string(), "[::1]:993");
    auto no_workers = imap_dns::resolve_on(nullptr, &creation, "a.ac-test.fr", 993, clock.now() + kConnectBudget);
    ASSERT_FALSE(no_workers);
    EXPECT_EQ(no_workers.error().text, "DNS resolver workers unavailable");
    EXPECT_EQ(no_workers.error().kind, net::IoKind::WouldBlock);
    // A deadline equal to the current time already counts as exceeded, even for a literal.
    auto passed = imap_dns::literal_address("127.0.0.1", 993, clock.now());
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().text, "DNS resolution deadline exceeded");
}

}  // namespace
}  // namespace vantrel::imap_pool
