// The socket layer against the scripted peer: verification that cannot be turned off, time-outs,
// and the second handle that ends a blocked read from another thread.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/tls.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"

#ifndef VANTREL_CLOSED_SEAM_PROBE
#error "VANTREL_CLOSED_SEAM_PROBE must name the closed-seam probe"
#endif

namespace vantrel::net {
namespace {

using nlohmann::json;
using test_support::ScriptedImapPeer;
using test_support::TempHome;

// Each test gets a peer under the temporary home whose script sends the greeting "* OK ready\r\n"
// and then holds the connection without sending more.
class ScriptedPeerTls : public ::testing::Test {
protected:
    ScriptedPeerTls()
        : peer(home.home() / "peer",
               {{"connections", json::array({json::array({json{{"send", "* OK ready\r\n"}}, json{{"hold", true}}})})}}) {}

    Socket tcp() {
        // Loopback on the peer's port with a 5 s connect limit; a helper returning a value cannot
        // use ASSERT_TRUE, so a failure is recorded with EXPECT_TRUE.
        auto s = connect_tcp(*parse_ip_literal("127.0.0.1", static_cast<uint16_t>(peer.port())), Millis(5000));
        EXPECT_TRUE(s) << s.error().text;
        return std::move(s.value());
    }
    Expected<std::unique_ptr<TlsStream>, std::string> handshake(const std::string& host, bool trust_test_ca) {
        // Whether the peer's test authority is trusted is set in the home's environment before the
        // connector is created, so each call decides afresh.
        if (trust_test_ca) home.env().set("VANTREL_TEST_CA", peer.ca());
        else home.env().unset("VANTREL_TEST_CA");
        auto connector = TlsConnector::client();
        EXPECT_TRUE(connector) << connector.error();
        // Every call opens a new TCP connection and allows 10 s for the handshake.
        return tls_handshake(connector.value(), tcp(), host, Millis(10000));
    }

    TempHome home;
    ScriptedImapPeer peer;
};

TEST_F(ScriptedPeerTls, ChainAndHostNameAreVerified) {
    EXPECT_TRUE(handshake("localhost", true));
    EXPECT_TRUE(handshake("127.0.0.1", true));  // an address literal is checked against the IP entries
    auto untrusted = handshake("localhost", false);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
    // The authority is trusted here, so the refusal comes from the name alone.
    auto other_name = handshake("imap.ac-vantrel.fr", true);
    ASSERT_FALSE(other_name);
    EXPECT_NE(other_name.error().find("hostname mismatch"), std::string::npos) << other_name.error();
}

// Built as the release programs are, the connection layer knows neither "localhost" nor the
// authority of VANTREL_TEST_CA, which the test variants trust.
TEST_F(ScriptedPeerTls, TheReleaseSeamTrustsNoTestAuthority) {
    home.env().set("VANTREL_TEST_CA", peer.ca());
    // The probe is a separate program built like the release programs. It gets the peer's port as
    // its only argument and 60 s to finish, and it reports as JSON on standard output.
    auto probe = subprocess::run(VANTREL_CLOSED_SEAM_PROBE, {std::to_string(peer.port())}, std::chrono::seconds(60));
    ASSERT_TRUE(probe.succeeded()) << probe.err;
    const auto out = json::parse(probe.out);
    EXPECT_EQ(out["localhost_allowed"], false);
    EXPECT_EQ(out["connected"], false);
    const std::string error = out["error"];
    // rfind with position 0 returns 0 only when the error starts with the prefix.
    EXPECT_EQ(error.rfind("TLS connect: ", 0), 0u) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_TRUE(handshake("localhost", true));  // this process, the test variant, trusts it
}

TEST_F(ScriptedPeerTls, ReadTimeOutAndShutdownFromAnotherHandle) {
    auto stream = handshake("localhost", true);
    ASSERT_TRUE(stream) << stream.error();
    TlsStream& tls = *stream.value();
    char buf[64];
    // The greeting is 12 bytes: the ten characters "* OK ready" plus CR LF.
    ASSERT_EQ(tls.read(buf, sizeof buf).value(), 12u);  // the greeting
    ASSERT_TRUE(tls.set_read_timeout(Millis(100)));
    // The peer sends nothing after the greeting, so this read waits the 100 ms and fails as
    // would-block.
    auto timed_out = tls.read(buf, sizeof buf);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, IoKind::WouldBlock);
    EXPECT_EQ(timed_out.error().text, "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(tls.read_timeout().value(), Millis(100));
    // A zero time-out is refused; nullopt, used below, is the way to clear it.
    EXPECT_FALSE(tls.set_read_timeout(Millis(0)));

    // With no time-out the next read blocks until something else ends it.
    ASSERT_TRUE(tls.set_read_timeout(std::nullopt));
    // A second handle on the same socket; shutting it down affects the stream being read through
    // the first.
    auto second = tls.socket().try_clone();
    ASSERT_TRUE(second);
    auto blocked = std::async(std::launch::async, [&] { return tls.read(buf, sizeof buf); });
    // Gives the reader time to block; either way the read must end within the 5 s below.
    std::this_thread::sleep_for(Millis(100));
    second.value().shutdown_both();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // End of stream, or the reset of a peer that answered the shutdown first: the read ends.
    auto r = blocked.get();
    if (r) EXPECT_EQ(r.value(), 0u);
    else EXPECT_EQ(r.error().kind, IoKind::ConnectionReset) << r.error().text;
    // After both directions are shut down, writing fails with a broken pipe.
    auto write = tls.write_all("a1 NOOP\r\n");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, IoKind::BrokenPipe);
}

TEST(NetSockets, RefusedConnectAndAddresses) {
    // A port nobody listens on: bind one, note it, close it.
    auto probe = Socket::create(AF_INET);
    ASSERT_TRUE(probe);
    auto any = parse_ip_literal("127.0.0.1", 0);
    ASSERT_EQ(::bind(probe.value().fd(), any->addr(), any->length()), 0);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(probe.value().fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    const uint16_t port = SocketAddress(reinterpret_cast<sockaddr*>(&bound), len).port();
    probe.value().close();
    auto refused = connect_tcp(*parse_ip_literal("127.0.0.1", port), Millis(5000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused);

    EXPECT_EQ(parse_ip_literal("192.0.2.1", 993)->to_string(), "192.0.2.1:993");
    EXPECT_EQ(parse_ip_literal("2001:db8::1", 993)->to_string(), "[2001:db8::1]:993");
    // Only bare literals parse: a bracketed IPv6 form and a host name are both refused.
    EXPECT_FALSE(parse_ip_literal("[::1]", 993));
    EXPECT_FALSE(parse_ip_literal("localhost", 993));
    // Names go through resolve_system instead, which must find at least one address for localhost.
    auto local = resolve_system("localhost", 993);
    ASSERT_TRUE(local) << local.error().text;
    EXPECT_FALSE(local.value().empty());
}

TEST(NetSockets, TestHostsSendANameToItsTestAddress) {
    TempHome home;
    home.env().set("VANTREL_TEST_HOSTS", "imap.ac-vantrel.fr=127.0.0.1:10993");
    // The entry is written in lower case and looked up as "IMAP.", so the match ignores case; the
    // mapped port 10993 replaces the requested 993.
    auto r = resolve_system("IMAP.ac-vantrel.fr", 993);
    ASSERT_TRUE(r);
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0].to_string(), "127.0.0.1:10993");
}

}  // namespace
}  // namespace vantrel::net
