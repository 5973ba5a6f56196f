// Our SMTP client against the aiosmtpd peer: the exchange over implicit TLS and STARTTLS, what
// the server sees (EHLO, TLS at AUTH, the mechanism, the envelope, the DATA bytes), and every
// failure class with its kind, text and diagnostic cause. The wire helpers and the classes
// themselves are checked on their own first.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "mail/smtp_client/classify.hpp"
#include "mail/smtp_client/client.hpp"
#include "mail/smtp_client/transport.hpp"
#include "support/peers/smtp_peer.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client {
namespace {

using nlohmann::json;
using test_support::SmtpServer;
using test_support::TempHome;

// kLogin is the peer's user, the SMTP login and the envelope sender in every test below.
constexpr const char* kLogin = "directrice@ac-test.fr";

// ---- Wire helpers and classes ------------------------------------------------------------

TEST(SmtpWire, ReplyLines) {
    // Each row pairs a raw reply line with the ReplyLine that parse_reply_line should return, or
    // nullopt where it must refuse the line.
    struct Case {
        std::string line;
        std::optional<ReplyLine> parsed;
    };
    // Accepted lines are three digits, then '-' (more is true), a space or nothing, then the text.
    // For example, "250-SIZE 1000" gives code 250, more true and text "SIZE 1000", and a bare
    // "354" gives empty text. Refused rows cover two or four digits, letters, codes 199 and 600,
    // and the empty line.
    const Case cases[] = {
        {"250 OK", ReplyLine{250, false, "OK"}},
        {"250-SIZE 1000", ReplyLine{250, true, "SIZE 1000"}},
        {"354", ReplyLine{354, false, ""}},
        {"550 5.1.1 <x@y.fr>: unknown", ReplyLine{550, false, "5.1.1 <x@y.fr>: unknown"}},
        {"25", std::nullopt},
        {"2500 OK", std::nullopt},
        {"abc OK", std::nullopt},
        {"199 early", std::nullopt},
        {"600 late", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_reply_line(c.line);
        // ASSERT ends the test on a presence mismatch, so the field checks below never dereference
        // an empty optional.
        ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.line;
        // Both sides are nullopt here, so there are no fields to compare.
        if (!got) continue;
        EXPECT_EQ(got->code, c.parsed->code) << c.line;
        EXPECT_EQ(got->more, c.parsed->more) << c.line;
        EXPECT_EQ(got->text, c.parsed->text) << c.line;
    }
}

// data_payload builds the bytes sent after DATA. A leading '.' is doubled, every line ends in CR
// LF, and ".\r\n" is appended. In the third row, ".start" becomes "..start" and "mid.dle" is kept,
// because its dot does not lead the line. The lone "." becomes "..", "..two" becomes "...two", and
// ".\r\n" closes the payload.
TEST(SmtpWire, DataPayloadStuffsDotsAndEndsEveryLineWithCrLf) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"a\r\nb", "a\r\nb\r\n.\r\n"},
        {".start\r\nmid.dle\r\n.\r\n..two\r\n", "..start\r\nmid.dle\r\n..\r\n...two\r\n.\r\n"},
        // Bare line ends never reach the server: an LF or CR alone becomes CR LF, so that no
        // "\n.\n" can end the data early on a lenient server.
        {"a\n.\nb\rc", "a\r\n..\r\nb\r\nc\r\n.\r\n"},
        {"", ".\r\n"},
    };
    // The message is streamed on failure, so a failing row can be told apart.
    for (const auto& [message, payload] : cases) EXPECT_EQ(data_payload(message), payload) << message;
}

// io builds an error of the given category with no reply code and one input/output cause of the
// given kind. This lets the classify rows vary the category and the kind independently.
SmtpError io(Category category, net::IoKind kind) {
    return SmtpError{category, {}, {Cause::of_io(net::IoError::custom(kind, "io"))}};
}

// The rows show the kind taken from the reply code when there is one. Codes 530, 534, 535 and 538
// give "auth", other 5xx codes give "permanent", and every 4xx code, 454 included, gives
// "transient". With no code, the category decides. A Client error that timed out counts as
// "network", while a Connection error stays "connect" even on a time-out.
TEST(SmtpClassify, KindsFollowTheFirstMatchingRow) {
    struct Case {
        SmtpError error;
        std::string kind;
    };
    const Case cases[] = {
        {SmtpError{Category::Transient, 451, {}}, "transient"},
        {SmtpError{Category::Transient, 454, {}}, "transient"},  // a 4xx never gives "auth"
        {SmtpError{Category::Permanent, 530, {}}, "auth"},
        {SmtpError{Category::Permanent, 534, {}}, "auth"},
        {SmtpError{Category::Permanent, 535, {}}, "auth"},
        {SmtpError{Category::Permanent, 538, {}}, "auth"},
        {SmtpError{Category::Permanent, 550, {}}, "permanent"},
        {SmtpError{Category::Permanent, 554, {}}, "permanent"},
        {SmtpError{Category::Tls, {}, {Cause::of_tls("x")}}, "tls"},
        {io(Category::Connection, net::IoKind::ConnectionRefused), "connect"},
        {io(Category::Connection, net::IoKind::TimedOut), "connect"},
        {io(Category::Client, net::IoKind::TimedOut), "network"},  // timed out, whatever else
        {io(Category::Network, net::IoKind::WouldBlock), "network"},
        {SmtpError{Category::Response, {}, {Cause::of_text("garbage")}}, "network"},
        {SmtpError::client("No compatible authentication mechanism was found"), "client"},
        {SmtpError{Category::Shutdown, {}, {}}, "client"},
    };
    // display() labels a failing row in the test output.
    for (const auto& c : cases) EXPECT_EQ(classify_smtp_error(c.error), c.kind) << c.error.display();
}

// diagnostic_cause walks the causes and returns a cause name and a status code. The code is set
// only when the error carries a reply code.
TEST(SmtpClassify, TheCauseWalk) {
    struct Case {
        SmtpError error;
        std::string cause;
        std::optional<uint16_t> status;
    };
    // Eleven text causes put the reset at cause twelve. Counting the failure itself, that is link
    // thirteen, one past the twelve links the walk visits, so the result is "unknown".
    SmtpError long_chain{Category::Network, {}, {}};
    for (int i = 0; i < 11; ++i) long_chain.causes.push_back(Cause::of_text("wrapped"));
    long_chain.causes.push_back(Cause::of_io(net::IoError::custom(net::IoKind::ConnectionReset, "reset")));
    // Ten text causes put the reset at cause eleven, which is link twelve: the last link visited,
    // so "connection_reset" is found.
    SmtpError within{Category::Network, {}, {}};
    for (int i = 0; i < 10; ++i) within.causes.push_back(Cause::of_text("wrapped"));
    within.causes.push_back(Cause::of_io(net::IoError::custom(net::IoKind::ConnectionReset, "reset")));
    // A reply code gives "smtp_response" with that code, even with a text cause present. Known
    // IoKinds map to their snake_case names, and HostUnreachable falls into "other_io". A TLS
    // cause or the Tls category gives "tls", and a client text alone gives "unknown".
    const Case cases[] = {
        {SmtpError{Category::Permanent, 550, {Cause::of_text("no")}}, "smtp_response", 550},
        {SmtpError{Category::Transient, 421, {}}, "smtp_response", 421},
        {io(Category::Connection, net::IoKind::ConnectionRefused), "connection_refused", std::nullopt},
        {io(Category::Network, net::IoKind::UnexpectedEof), "unexpected_eof", std::nullopt},
        {io(Category::Network, net::IoKind::WouldBlock), "would_block", std::nullopt},
        {io(Category::Network, net::IoKind::BrokenPipe), "broken_pipe", std::nullopt},
        {io(Category::Network, net::IoKind::PermissionDenied), "permission_denied", std::nullopt},
        {SmtpError{Category::Connection, {}, {Cause::of_tls("certificate verify failed")}}, "tls", std::nullopt},
        // An input/output error of another kind is remembered, and the walk goes on.
        {SmtpError{Category::Network,
                   {},
                   {Cause::of_io(net::IoError::custom(net::IoKind::Other, "odd")),
                    Cause::of_io(net::IoError::custom(net::IoKind::NotConnected, "nc"))}},
         "not_connected", std::nullopt},
        {io(Category::Network, net::IoKind::HostUnreachable), "other_io", std::nullopt},
        {SmtpError{Category::Tls, {}, {Cause::of_text("no settings")}}, "tls", std::nullopt},
        {SmtpError::client("STARTTLS is not supported on this server"), "unknown", std::nullopt},
        // Twelve links at most, the failure itself counted: the twelfth cause is not reached.
        {long_chain, "unknown", std::nullopt},
        {within, "connection_reset", std::nullopt},
    };
    // Both the cause name and the status code are compared for each row.
    for (const auto& c : cases) {
        const auto got = diagnostic_cause(c.error);
        EXPECT_EQ(got.cause, c.cause) << c.error.display();
        EXPECT_EQ(got.status_code, c.status) << c.error.display();
    }
}

// failure_text puts a phase prefix before the displayed error. An "auth" error always gets
// "AUTH_FAILED: ", whatever the phase. Otherwise "smtp_send" gives "SMTP send: " and
// "transport_build" gives "SMTP relay: ".
TEST(SmtpClassify, FailureTextsAndTheLongRecipientRule) {
    const SmtpError auth{Category::Permanent, 535, {Cause::of_text("5.7.8 bad credentials")}};
    const SmtpError refused{Category::Permanent, 550, {Cause::of_text("5.1.1 unknown")}};
    const SmtpError tls{Category::Tls, {}, {Cause::of_tls("bad CA file")}};
    EXPECT_EQ(failure_text(auth, "smtp_send"), "AUTH_FAILED: permanent error (535): 5.7.8 bad credentials");
    EXPECT_EQ(failure_text(auth, "transport_build"), "AUTH_FAILED: permanent error (535): 5.7.8 bad credentials");
    EXPECT_EQ(failure_text(refused, "smtp_send"), "SMTP send: permanent error (550): 5.1.1 unknown");
    EXPECT_EQ(failure_text(tls, "transport_build"), "SMTP relay: tls error: bad CA file");

    // The two local parts sit on either side of a 64-byte limit: 65 bytes triggers the
    // long-recipient text and 64 bytes does not.
    const std::string local64(64, 'a'), local65(65, 'a');
    // One over-long recipient among several is enough. The text is "SMTP_LONG_RECIPIENT(<code>): "
    // followed by the display.
    EXPECT_EQ(long_recipient_error(refused, {"x@ac-test.fr", local65 + "@ac-test.fr"}),
              "SMTP_LONG_RECIPIENT(550): permanent error (550): 5.1.1 unknown");
    EXPECT_EQ(long_recipient_error(refused, {local64 + "@ac-test.fr"}), std::nullopt);
    // Only the "permanent" kind qualifies: an auth error or a network time-out gives nullopt even
    // with a 65-byte local part.
    EXPECT_EQ(long_recipient_error(auth, {local65 + "@ac-test.fr"}), std::nullopt);  // kind "auth"
    EXPECT_EQ(long_recipient_error(io(Category::Network, net::IoKind::TimedOut), {local65 + "@x.fr"}), std::nullopt);

    // is_implicit_tls ignores case but does not trim, so " ssl" is false, and so are "tls",
    // "starttls" and the empty string.
    for (const auto& [security, ssl] : std::vector<std::pair<std::string, bool>>{
             {"ssl", true}, {"SSL", true}, {"Ssl", true}, {" ssl", false}, {"tls", false}, {"starttls", false}, {"", false}})
        EXPECT_EQ(is_implicit_tls(security), ssl) << "'" << security << "'";
}

// ---- Against the peer ----------------------------------------------------------------------

json scenario(json extra = json::object()) {
    // update replaces top-level keys, so an extra "users" key would replace the default user,
    // while other keys are added beside it.
    json s{{"users", {{kLogin, test_support::kPlantedMailPassword}}}};
    s.update(extra);
    return s;
}

// The recipients are out of alphabetical order, so the RCPT check proves that the envelope order
// is kept.
const SmtpEnvelope kEnvelope{kLogin, {"a@ac-test.fr", "c@ac-test.fr", "b@ac-test.fr"}};
// The body line beginning with "." tests dot stuffing end to end: the peer's recorded data must
// equal this text byte for byte.
const std::string kMessage = "From: directrice@ac-test.fr\r\nSubject: essai\r\n\r\n.ligne avec point\r\nfin\r\n";

class SmtpPeer : public ::testing::Test {
protected:
    // Each peer gets its own "smtp-<n>" directory. VANTREL_TEST_CA is repointed at the new peer's
    // CA, replacing the previous peer's.
    SmtpServer& start(const json& s, const std::string& security = "starttls", const std::string& cert = "good") {
        peer = std::make_unique<SmtpServer>(home.home() / ("smtp-" + std::to_string(++started)), s, security, cert);
        home.env().set("VANTREL_TEST_CA", peer->ca());
        return *peer;
    }
    // A port of 0 means the current peer's port; an explicit port lets a test reach a port whose
    // peer is gone. A configure failure is thrown, because these tests only exercise send.
    Transport transport(bool ssl, std::string password = test_support::kPlantedMailPassword, int port = 0) {
        auto t = configure("localhost", static_cast<uint16_t>(port ? port : peer->port()), ssl, kLogin, password);
        if (!t) throw std::runtime_error(t.error().display());
        return std::move(t.value());
    }
    // A fresh Transport is built for each call, so every send is its own connection.
    std::optional<SmtpError> send(bool ssl, const SmtpEnvelope& envelope = kEnvelope) {
        return transport(ssl).client.send(envelope, kMessage);
    }

    // Members are destroyed in reverse order, so the peer stops before its TempHome is removed.
    TempHome home;
    std::unique_ptr<SmtpServer> peer;
    // started only numbers the peer directories.
    int started = 0;
};

TEST_F(SmtpPeer, SubmitsOverImplicitTlsAndStarttls) {
    for (const std::string security : {"ssl", "starttls"}) {
        SCOPED_TRACE(security);
        // start replaces the fixture's peer; the reset at the end of the loop body stops it before
        // the next iteration.
        auto& server = start(scenario(), security);
        const auto failed = send(security == "ssl");
        ASSERT_FALSE(failed) << failed->display();
        const auto ehlo = server.events("ehlo");
        ASSERT_FALSE(ehlo.empty());
        // Every EHLO, including the one repeated after STARTTLS, names the address literal rather
        // than a host name.
        for (const auto& e : ehlo) EXPECT_EQ(e["name"], "[127.0.0.1]");
        // Implicit TLS never issues STARTTLS, and STARTTLS mode issues it exactly once.
        EXPECT_EQ(server.events("starttls").size(), security == "ssl" ? 0u : 1u);
        const auto auth = server.events("auth");
        ASSERT_EQ(auth.size(), 1u);
        EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
        // In both modes the peer recorded AUTH as happening under TLS.
        EXPECT_EQ(auth[0]["tls"], true);
        EXPECT_EQ(auth[0]["accepted"], true);
        ASSERT_EQ(server.events("mail").size(), 1u);
        EXPECT_EQ(server.events("mail")[0]["from"], kLogin);
        EXPECT_EQ(server.events("mail")[0]["tls"], true);
        std::vector<std::string> to;
        for (const auto& r : server.events("rcpt")) to.push_back(r["to"]);
        EXPECT_EQ(to, kEnvelope.to);
        // The peer stores the data unstuffed, so equality with kMessage shows that "..ligne" went
        // on the wire and came back as ".ligne".
        EXPECT_EQ(server.data(), kMessage);  // the leading dot came back unstuffed
        // The client closes with QUIT, and the peer is given a bounded wait to record it.
        EXPECT_TRUE(server.wait_for("quit", 1));
        // Stops this peer before the loop starts the next one.
        peer.reset();
    }
}

// With only LOGIN offered, the client falls back to it and the exchange still succeeds.
TEST_F(SmtpPeer, LoginIsUsedWhenPlainIsNotOffered) {
    auto& server = start(scenario({{"mechanisms", {"LOGIN"}}}));
    const auto failed = send(false);
    ASSERT_FALSE(failed) << failed->display();
    ASSERT_EQ(server.events("auth").size(), 1u);
    EXPECT_EQ(server.events("auth")[0]["mechanism"], "LOGIN");
    EXPECT_EQ(server.events("auth")[0]["accepted"], true);
}

// One row a failure: what the client reports, how it is classed, what the server saw last.
TEST_F(SmtpPeer, FailuresAreClassified) {
    struct Case {
        std::string name;
        json scenario;
        std::string security;
        std::string cert;
        std::string kind;
        std::string text;  // the start of the client's text
        std::string cause;
        std::optional<uint16_t> status;
        std::string last_event;  // the last step the server recorded
    };
    const std::string multi = "550-5.1.1 first line\r\n550 5.1.1 second line";
    // The last_event column shows where each exchange stopped. A refused greeting stops at
    // "connect", and DATA refused stops at "rcpt", since DATA itself records nothing. A
    // certificate failure stops at "connect" under implicit TLS but at "ehlo" under STARTTLS,
    // where the handshake follows EHLO. In "wrong password", the peer's user holds "autre", so the
    // peer itself answers 535.
    const Case cases[] = {
        {"auth refused", scenario({{"replies", {{"AUTH", "535 5.7.8 bad credentials"}}}}), "starttls", "good", "auth",
         "permanent error (535): 5.7.8 bad credentials", "smtp_response", 535, "auth"},
        {"wrong password", json{{"users", {{kLogin, "autre"}}}}, "ssl", "good", "auth", "permanent error (535)",
         "smtp_response", 535, "auth"},
        {"421 greeting", scenario({{"greeting", "421 4.3.2 service not available"}}), "ssl", "good", "transient",
         "transient error (421): 4.3.2 service not available", "smtp_response", 421, "connect"},
        {"451 at MAIL", scenario({{"replies", {{"MAIL", "451 4.3.0 try later"}}}}), "starttls", "good", "transient",
         "transient error (451): 4.3.0 try later", "smtp_response", 451, "mail"},
        {"550 at RCPT, multi-line", scenario({{"replies", {{"RCPT:c@ac-test.fr", multi}}}}), "ssl", "good",
         "permanent", "permanent error (550): 5.1.1 first line 5.1.1 second line", "smtp_response", 550, "rcpt"},
        {"554 at DATA", scenario({{"replies", {{"DATA", "554 5.5.1 no valid recipients"}}}}), "ssl", "good",
         "permanent", "permanent error (554)", "smtp_response", 554, "rcpt"},
        {"552 after the data", scenario({{"replies", {{"END", "552 5.3.4 message size exceeds limit"}}}}), "starttls",
         "good", "permanent", "permanent error (552): 5.3.4 message size exceeds limit", "smtp_response", 552, "data"},
        {"no STARTTLS offered", scenario(), "plain", "good", "client",
         "internal client error: STARTTLS is not supported on this server", "unknown", std::nullopt, "ehlo"},
        {"CRAM-MD5 only", scenario({{"mechanisms", {"CRAM-MD5"}}}), "starttls", "good", "client",
         "internal client error: No compatible authentication mechanism was found", "unknown", std::nullopt, "ehlo"},
        {"wrong-name certificate, implicit TLS", scenario(), "ssl", "wrong-name", "connect", "Connection error: ", "tls",
         std::nullopt, "connect"},
        {"wrong-name certificate, STARTTLS", scenario(), "starttls", "wrong-name", "connect", "Connection error: ", "tls",
         std::nullopt, "ehlo"},
        {"foreign CA, implicit TLS", scenario(), "ssl", "other-ca", "connect", "Connection error: ", "tls", std::nullopt,
         "connect"},
        {"foreign CA, STARTTLS", scenario(), "starttls", "other-ca", "connect", "Connection error: ", "tls", std::nullopt,
         "ehlo"},
        {"cut after the final dot", scenario({{"cut", "END"}}), "ssl", "good", "network", "network error: ",
         "unexpected_eof", std::nullopt, "data"},
    };
    // One peer for each security and certificate; each row sets its scenario for the next
    // connection and reads what that connection recorded.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<SmtpServer>> peers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows sharing a security and a certificate reuse one peer. start() builds it through the
        // fixture, and the move leaves the fixture's own peer empty.
        auto& slot = peers[{c.security, c.cert}];
        if (!slot) {
            start(c.scenario, c.security, c.cert);
            slot = std::move(peer);
        }
        SmtpServer& server = *slot;
        // set_scenario changes what the next connection meets, without restarting the peer.
        server.set_scenario(c.scenario);
        // Records from earlier rows on this peer are skipped by starting at this index.
        const size_t before = server.records().size();
        auto t = configure("localhost", static_cast<uint16_t>(server.port()), c.security == "ssl", kLogin,
                           test_support::kPlantedMailPassword);
        ASSERT_TRUE(t);
        const auto failed = t.value().client.send(kEnvelope, kMessage);
        ASSERT_TRUE(failed);
        EXPECT_EQ(classify_smtp_error(*failed), c.kind);
        // rfind with position 0 returns 0 only when the display starts with the expected text.
        EXPECT_EQ(failed->display().rfind(c.text, 0), 0u) << failed->display();
        EXPECT_EQ(diagnostic_cause(*failed).cause, c.cause);
        EXPECT_EQ(diagnostic_cause(*failed).status_code, c.status);
        // The password marker must never appear in any error text.
        EXPECT_EQ(failed->display().find("Pl4nted"), std::string::npos);
        const auto records = server.records();
        std::string last;
        for (size_t i = before; i < records.size(); ++i) {
            // QUIT is left out, so last names the step where the exchange itself stopped, even
            // when the client still says goodbye.
            if (records[i]["event"] != "quit") last = records[i]["event"];
            // Whatever a row does, any AUTH it reaches must have been under TLS.
            if (records[i]["event"] == "auth") EXPECT_EQ(records[i]["tls"], true);
        }
        EXPECT_EQ(last, c.last_event);
    }
}

// The connection is cut after the final dot. The client sees a network failure although the peer
// already holds the whole message.
TEST_F(SmtpPeer, ACutAfterTheFinalDotKeepsTheMessage) {
    auto& server = start(scenario({{"cut", "END"}}), "starttls");
    const auto failed = send(false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(classify_smtp_error(*failed), "network");
    EXPECT_EQ(server.data(), kMessage);
}

TEST_F(SmtpPeer, ClosedPortIsAConnectFailure) {
    start(scenario());
    const int port = peer->port();
    // With the peer destroyed, its port no longer listens, and the saved number is passed
    // explicitly.
    peer.reset();  // nothing listens there any more
    const auto failed = transport(true, test_support::kPlantedMailPassword, port).client.send(kEnvelope, kMessage);
    ASSERT_TRUE(failed);
    EXPECT_EQ(classify_smtp_error(*failed), "connect");
    EXPECT_EQ(diagnostic_cause(*failed).cause, "connection_refused");
    EXPECT_EQ(diagnostic_cause(*failed).status_code, std::nullopt);
}

// Addresses that could change the exchange never reach the server; a non-ASCII one reaches it
// only when the server offers SMTPUTF8.
TEST_F(SmtpPeer, EnvelopeAddressesAreCheckedBeforeMailFrom) {
    auto& server = start(scenario());
    // The three addresses carry CR LF, a bare LF and an embedded NUL. The explicit length 8 keeps
    // the NUL and the "c.fr" after it.
    for (const std::string& bad : std::vector<std::string>{"a@ac-test.fr\r\nRCPT TO:<x@y.fr>", "a@ac-test.fr\nX",
                                                          std::string("a@b\0c.fr", 8)}) {
        const auto failed = send(false, SmtpEnvelope{kLogin, {bad}});
        ASSERT_TRUE(failed);
        EXPECT_EQ(classify_smtp_error(*failed), "client");
        EXPECT_EQ(failed->display().rfind("internal client error: ", 0), 0u);
    }
    // None of the three refused addresses opened a connection.
    EXPECT_TRUE(server.events("connect").empty());

    const SmtpEnvelope accented{kLogin, {"élève@ac-test.fr"}};
    auto failed = send(false, accented);
    ASSERT_TRUE(failed);
    EXPECT_EQ(classify_smtp_error(*failed), "client");
    EXPECT_NE(failed->display().find("SMTPUTF8"), std::string::npos);
    // The non-ASCII recipient is refused with a text naming SMTPUTF8 before any MAIL, because the
    // peer does not offer that extension.
    EXPECT_TRUE(server.events("mail").empty());

    // Once the peer offers SMTPUTF8, the same address is sent: MAIL carries the SMTPUTF8 option,
    // and RCPT keeps the address unchanged.
    server.set_scenario(scenario({{"smtputf8", true}}));
    failed = send(false, accented);
    ASSERT_FALSE(failed) << failed->display();
    ASSERT_EQ(server.events("mail").size(), 1u);
    EXPECT_EQ(server.events("mail")[0]["options"], json::array({"SMTPUTF8"}));
    EXPECT_EQ(server.events("rcpt")[0]["to"], "élève@ac-test.fr");
}

// test_connection logs in and sends NOOP, never MAIL. Its outcome reports an error and the NOOP
// result separately.
TEST_F(SmtpPeer, ConnectionTestEndsWithNoop) {
    auto& server = start(scenario(), "ssl");
    auto outcome = transport(true).client.test_connection();
    ASSERT_FALSE(outcome.error) << outcome.error->display();
    EXPECT_TRUE(outcome.noop_ok);
    EXPECT_EQ(server.events("noop").size(), 1u);
    EXPECT_TRUE(server.events("mail").empty());

    // A refused NOOP is not an error: only noop_ok turns false.
    server.set_scenario(scenario({{"replies", {{"NOOP", "502 5.5.1 not here"}}}}));
    outcome = transport(true).client.test_connection();
    ASSERT_FALSE(outcome.error) << outcome.error->display();
    EXPECT_FALSE(outcome.noop_ok);

    // A refused AUTH, on the other hand, is an error, classed "auth".
    server.set_scenario(scenario({{"replies", {{"AUTH", "535 5.7.8 no"}}}}));
    outcome = transport(true).client.test_connection();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(classify_smtp_error(*outcome.error), "auth");
}

// A server that stops answering after the data: the read gives up after 60 s.
TEST_F(SmtpPeer, SlowStallAfterTheDataIsANetworkFailure) {
    start(scenario({{"stall", "END"}}), "ssl");
    // The elapsed time covers the whole send, including the wait after the data.
    const auto started = std::chrono::steady_clock::now();
    const auto failed = send(true);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(failed);
    EXPECT_EQ(classify_smtp_error(*failed), "network");
    const auto cause = diagnostic_cause(*failed).cause;
    // Either name is accepted for the expired read.
    EXPECT_TRUE(cause == "would_block" || cause == "timed_out") << cause;
    // Fifty-nine seconds leaves a little slack below the 60 s wait.
    EXPECT_GE(waited, std::chrono::seconds(59));
}

}  // namespace
}  // namespace vantrel::smtp_client
