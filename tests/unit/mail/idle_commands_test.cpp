// set_account_config, imap_idle_start and imap_idle_stop through the real dispatcher of the
// command harness, and "mail:idle-notify" through its event sink, against a real Dovecot.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/peers/imap_peers.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"

#ifndef VANTREL_TEST_CMD
#error "VANTREL_TEST_CMD must name build/test/vantrel-cmd"
#endif

namespace vantrel {
namespace {

using nlohmann::json;
using test_support::DovecotServer;
using test_support::PeerProcess;
using test_support::TempHome;

// Builds {"opts": {...}} with the same host for IMAP and SMTP and a fixed emailDomain. The login
// key is present only when one is given.
json config_for(const std::string& host, int port, const std::optional<std::string>& login) {
    json opts{{"imapHost", host}, {"imapPort", port}, {"smtpHost", host}, {"emailDomain", "ac-test.fr"}};
    if (login) opts["login"] = *login;
    return json{{"opts", opts}};
}

// Runs the program once, with a 60 s limit, and parses each line of standard output as JSON. A
// line that is not JSON makes json::parse throw. The exit status is not looked at.
std::vector<json> answers(const std::string& program, const std::vector<std::string>& args) {
    auto outcome = subprocess::run(program, args, std::chrono::seconds(60));
    std::vector<json> lines;
    std::istringstream out(outcome.out);
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    return lines;
}

// The arguments alternate between a command name and its argument text. The answers come back one
// line per command, in the same order.
TEST(IdleCommands, AnswersThroughTheDispatcher) {
    TempHome home;
    const auto lines = answers(VANTREL_TEST_CMD, {
        "set_account_config", config_for("localhost", 993, std::nullopt).dump(),
        "set_account_config", config_for("imap.example.org", 993, "x@ac-test.fr").dump(),
        "set_account_config", R"({"opts":{"imapHost":"localhost","smtpHost":"localhost"}})",
        "set_account_config", R"({"opts":["imap.ac-test.fr",993,"smtp.ac-test.fr",587,"ssl","ac-test.fr",null]})",
        "imap_idle_start", R"({"opts":{"email":"a@ac-test.fr","password":"","folders":[]}})",
        "imap_idle_start", R"({"opts":{"email":"a@ac-test.fr","password":""}})",
        "imap_idle_stop", "{}"});
    // There is exactly one answer line for each of the seven commands.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(lines[1], (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(lines[2], (json{{"ok", false},
                              {"error", "invalid args `opts` for command `set_account_config`: missing field `emailDomain`"}}));
    // opts given as a positional array is decoded too.
    EXPECT_EQ(lines[3], (json{{"ok", true}, {"value", true}}));
    // An empty folder list decodes, but it is refused inside value rather than by ok.
    EXPECT_EQ(lines[4], (json{{"ok", true}, {"value", {{"ok", false}, {"error", "Au moins un dossier requis"}}}}));
    EXPECT_EQ(lines[5], (json{{"ok", false},
                              {"error", "invalid args `opts` for command `imap_idle_start`: missing field `folders`"}}));
    // The stop answers ok even when no watcher was started by this run.
    EXPECT_EQ(lines[6], (json{{"ok", true}, {"value", {{"ok", true}}}}));

    // The release program's allow rule knows no "localhost".
    const auto release = answers(VANTREL_CMD, {"set_account_config", config_for("localhost", 993, std::nullopt).dump()});
    // The same localhost config that the test program accepted gives value false in the release
    // program.
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(release[0], (json{{"ok", true}, {"value", false}}));
}

// Each test gets a fresh home and a Dovecot server with one account that also has a Sent folder.
class DovecotIdleCommands : public ::testing::Test {
protected:
    // server is built from home.home(), so home must stay declared before server. Members are
    // initialized in declaration order, whatever the initializer list says.
    DovecotIdleCommands()
        : server(home.home() / "dovecot", {{"directrice@ac-test.fr", test_support::kPlantedMailPassword, {{"Sent", {}}}}}) {
        // The server's authority file is exported for the harness, so that it trusts this server's
        // certificate.
        home.env().set("VANTREL_TEST_CA", server.ca());
    }
    // The harness kept running while the test acts; its first line is its first answer.
    std::unique_ptr<PeerProcess> harness(std::vector<std::string> steps) {
        std::vector<std::string> argv{VANTREL_TEST_CMD, "--wait", "120"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        auto cmd = std::make_unique<PeerProcess>(argv, std::chrono::seconds(60));
        // The first answer is recorded in seen, so the planted-secret check covers it too.
        seen.push_back(cmd->ready().dump());
        return cmd;
    }
    // The harness's next line (every line is kept, for the planted-secret check).
    std::optional<json> next(PeerProcess& cmd, std::chrono::milliseconds within) {
        // Returns nullopt on timeout. The line is stored in seen before it is parsed.
        auto line = cmd.next_line(within);
        if (!line) return std::nullopt;
        seen.push_back(*line);
        return json::parse(*line);
    }
    // Reads lines (at most 60 s) until one matches; false when none does.
    bool read_until(PeerProcess& cmd, const std::function<bool(const json&)>& match) {
        // Each read waits at most 1 s, so the 60 s deadline is checked at least once a second.
        // Lines that do not match are consumed but kept in seen.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until)
            if (auto line = next(cmd, std::chrono::seconds(1)); line && match(*line)) return true;
        return false;
    }
    void deliver(const std::string& folder) {
        // A separate session on the same account appends the message that the harness's IDLE must
        // notice.
        imap::Session other = test_support::open_session(server.port(), server.ca(), "directrice@ac-test.fr",
                                                         test_support::kPlantedMailPassword);
        // A failing ASSERT returns only from deliver, not from the test.
        ASSERT_TRUE(other.append_internal(folder, "Subject: x\r\n\r\nx\r\n", {}, std::nullopt, false));
    }
    // Delivers to the folder until its watcher tells of it: a message delivered before the
    // watcher reached IDLE wakes nothing.
    bool notified(PeerProcess& cmd, const std::string& folder) {
        // Makes up to 30 deliveries. After each one it waits 1 s for a first line, then 200 ms for
        // each further line, until there is silence. Events for other folders or kinds are
        // skipped.
        for (int i = 0; i < 30; ++i) {
            deliver(folder);
            for (auto line = next(cmd, std::chrono::seconds(1)); line; line = next(cmd, std::chrono::milliseconds(200)))
                if (line->value("event", "") == "mail:idle-notify" && (*line)["payload"]["folder"] == folder &&
                    (*line)["payload"]["kind"] == "notify")
                    return true;
        }
        return false;
    }
    // Waits (at most 30 s) until the harness has written `text` on standard error.
    static bool logged(const PeerProcess& cmd, const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls the collected error output every 20 ms until the text shows up or the deadline
        // passes.
        while (cmd.stderr_text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void expect_no_planted_secret(const PeerProcess& cmd) {
        // Every recorded output line and all of the error output must be free of the marker text.
        for (const auto& line : seen) EXPECT_EQ(line.find("Pl4nted"), std::string::npos);
        EXPECT_EQ(cmd.stderr_text().find("Pl4nted"), std::string::npos);
    }
    static json start_opts(const std::string& password, const std::vector<std::string>& folders) {
        return json{{"opts", {{"email", "directrice@ac-test.fr"}, {"password", password}, {"folders", folders}}}};
    }

    TempHome home;
    DovecotServer server;
    std::vector<std::string> seen;
};

// The stored credential is used when the start gives no password; a delivered message gives a
// notify event on the harness's output; imap_idle_stop, held back on standard input until both
// watchers wait in IDLE, ends them at once (their IDLE would otherwise last 240 s).
TEST_F(DovecotIdleCommands, ADeliveredMessageIsNotifiedAndAStopEndsEveryWatcher) {
    // The login differs in case from the stored account. The start gives an empty password, so the
    // stored credential must be used. The "-" holds back the stop's arguments until the input is
    // closed.
    auto cmd = harness({"cmd_keychain_set",
                        json{{"account", "directrice@ac-test.fr"}, {"password", test_support::kPlantedMailPassword}}.dump(),
                        "set_account_config", config_for("localhost", server.port(), "Directrice@ac-test.fr").dump(),
                        "imap_idle_start", start_opts("", {"INBOX", "Sent"}).dump(), "imap_idle_stop", "-"});
    // The first answer belongs to cmd_keychain_set.
    EXPECT_EQ(cmd->ready(), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(next(*cmd, std::chrono::seconds(30)), (json{{"ok", true}, {"value", true}}));
    // Compared as raw text, so the field order and the compact form are checked too. This line is
    // not recorded in seen.
    EXPECT_EQ(cmd->next_line(std::chrono::seconds(30)).value(), R"({"ok":true,"value":{"ok":true}})");
    ASSERT_TRUE(notified(*cmd, "INBOX")) << cmd->stderr_text();
    ASSERT_TRUE(notified(*cmd, "Sent")) << cmd->stderr_text();
    bool notify_shape_checked = false;
    // Scans every line seen so far, including those consumed while waiting for notifications.
    for (const auto& line : seen) {
        auto j = json::parse(line);
        if (j.value("event", "") != "mail:idle-notify" || j["payload"]["kind"] != "notify") continue;
        // The payload has exactly these three keys. The email is lower-case even though the
        // configured login starts with a capital.
        EXPECT_EQ(j["payload"], (json{{"folder", j["payload"]["folder"]}, {"email", "directrice@ac-test.fr"}, {"kind", "notify"}}));
        notify_shape_checked = true;
    }
    EXPECT_TRUE(notify_shape_checked);

    // Marks where the lines written after the stop begin.
    const size_t before_stop = seen.size();
    cmd->close_input("{}");
    // Error events may come before the stop's answer, so lines are read until that answer appears.
    ASSERT_TRUE(read_until(*cmd, [](const json& j) { return j == json{{"ok", true}, {"value", {{"ok", true}}}}; }));
    for (const char* folder : {"INBOX", "Sent"}) {
        EXPECT_TRUE(logged(*cmd, std::string("[imap_idle] Signal d'arrêt → ") + folder)) << cmd->stderr_text();
        EXPECT_TRUE(logged(*cmd, std::string("[imap_idle] ") + folder + " — thread terminé.")) << cmd->stderr_text();
    }
    // Each watcher's wait failed on the shut socket: one last error event each, and no reconnection.
    while (next(*cmd, std::chrono::milliseconds(500))) {
    }
    std::map<std::string, int> last_errors;
    // Every event written after the stop must be an IDLE error. Answer lines, which have no
    // "event", are skipped.
    for (size_t i = before_stop; i < seen.size(); ++i) {
        auto j = json::parse(seen[i]);
        if (!j.contains("event")) continue;
        EXPECT_EQ(j["payload"]["kind"], "error") << j;
        EXPECT_EQ(j["payload"]["error"].get<std::string>().rfind("IDLE : ", 0), 0u) << j;
        ++last_errors[j["payload"]["folder"].get<std::string>()];
    }
    // Exactly one error per folder: a second one would mean a watcher reconnected.
    EXPECT_EQ(last_errors, (std::map<std::string, int>{{"INBOX", 1}, {"Sent", 1}}));
    expect_no_planted_secret(*cmd);
}

// A refused password ends each watcher after one event; without the test authority, the test
// variant refuses Dovecot's certificate like any other (nothing turns verification off).
TEST_F(DovecotIdleCommands, AWrongPasswordEndsEachWatcherAndAnUnknownAuthorityIsRefused) {
    // No credential is stored, and the wrong password "faux" is given directly.
    auto cmd = harness({"set_account_config", config_for("localhost", server.port(), "directrice@ac-test.fr").dump(),
                        "imap_idle_start", start_opts("faux", {"INBOX", "Sent"}).dump()});
    EXPECT_EQ(cmd->next_line(std::chrono::seconds(30)).value(), R"({"ok":true,"value":{"ok":true}})");
    std::set<std::string> folders;
    // One event per folder, in either order, which is why the folders are gathered in a set.
    for (int i = 0; i < 2; ++i) {
        auto event = next(*cmd, std::chrono::seconds(60));
        ASSERT_TRUE(event) << cmd->stderr_text();
        EXPECT_EQ(event->at("payload").at("error"),
                  "AUTH_FAILED: No Response: [AUTHENTICATIONFAILED] Authentication failed.");
        EXPECT_FALSE(event->at("payload").contains("error_kind"));
        folders.insert(event->at("payload").at("folder").get<std::string>());
    }
    EXPECT_EQ(folders, (std::set<std::string>{"INBOX", "Sent"}));
    // One second of silence shows that no watcher retried.
    EXPECT_FALSE(cmd->next_line(std::chrono::seconds(1)));  // nothing more: no retry
    for (const char* folder : {"INBOX", "Sent"})
        EXPECT_TRUE(logged(*cmd, std::string("[imap_idle] ") + folder + " — thread terminé.")) << cmd->stderr_text();
    // The first harness is stopped before the authority is removed from the environment.
    cmd->stop();

    // Without this variable, the next harness has nothing telling it to trust the test authority.
    home.env().unset("VANTREL_TEST_CA");
    // seen keeps the lines from the first harness as well, so the later check covers both runs.
    auto untrusting = harness({"set_account_config", config_for("localhost", server.port(), "directrice@ac-test.fr").dump(),
                               "imap_idle_start", start_opts(test_support::kPlantedMailPassword, {"INBOX"}).dump()});
    EXPECT_EQ(untrusting->next_line(std::chrono::seconds(30)).value(), R"({"ok":true,"value":{"ok":true}})");
    auto refused = next(*untrusting, std::chrono::seconds(60));
    ASSERT_TRUE(refused) << untrusting->stderr_text();
    const std::string error = refused->at("payload").at("error");
    // The error must start with the connection prefix, name the certificate verification failure
    // and carry the TLS phase trace.
    EXPECT_EQ(error.rfind("connexion : TLS connect: ", 0), 0u) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_NE(error.find("[imap-connect phase=tls outcome=failure elapsed_ms="), std::string::npos) << error;
    EXPECT_FALSE(refused->at("payload").contains("error_kind"));
    expect_no_planted_secret(*untrusting);
}

}  // namespace
}  // namespace vantrel
