// set_account_config, imap_idle_start and imap_idle_stop through the real dispatcher of the
// command harness, and "mail:idle-notify" through its event sink, against a real Dovecot.
#include <gtest/gtest.h>

#include <sstream>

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

json config_for(const std::string& host, int port, const std::optional<std::string>& login) {
    json opts{{"imapHost", host}, {"imapPort", port}, {"smtpHost", host}, {"emailDomain", "ac-test.fr"}};
    if (login) opts["login"] = *login;
    return json{{"opts", opts}};
}

std::vector<json> answers(const std::string& program, const std::vector<std::string>& args) {
    auto outcome = subprocess::run(program, args, std::chrono::seconds(60));
    std::vector<json> lines;
    std::istringstream out(outcome.out);
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    return lines;
}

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
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(lines[1], (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(lines[2], (json{{"ok", false},
                              {"error", "invalid args `opts` for command `set_account_config`: missing field `emailDomain`"}}));
    EXPECT_EQ(lines[3], (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(lines[4], (json{{"ok", true}, {"value", {{"ok", false}, {"error", "Au moins un dossier requis"}}}}));
    EXPECT_EQ(lines[5], (json{{"ok", false},
                              {"error", "invalid args `opts` for command `imap_idle_start`: missing field `folders`"}}));
    EXPECT_EQ(lines[6], (json{{"ok", true}, {"value", {{"ok", true}}}}));

    // The release program's allow rule knows no "localhost".
    const auto release = answers(VANTREL_CMD, {"set_account_config", config_for("localhost", 993, std::nullopt).dump()});
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(release[0], (json{{"ok", true}, {"value", false}}));
}

class DovecotIdleCommands : public ::testing::Test {
protected:
    DovecotIdleCommands()
        : server(home.home() / "dovecot", {{"directrice@ac-test.fr", test_support::kPlantedMailPassword, {{"Sent", {}}}}}) {
        home.env().set("VANTREL_TEST_CA", server.ca());
    }
    // The harness kept running while the test acts; its first line is its first answer.
    std::unique_ptr<PeerProcess> harness(std::vector<std::string> steps) {
        std::vector<std::string> argv{VANTREL_TEST_CMD, "--wait", "120"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return std::make_unique<PeerProcess>(argv, std::chrono::seconds(60));
    }
    // The next line that is an idle event, skipping nothing else silently.
    static std::optional<json> next_event(PeerProcess& cmd, std::chrono::seconds within) {
        auto line = cmd.next_line(within);
        if (!line) return std::nullopt;
        return json::parse(*line);
    }
    void deliver() {
        imap::Session other = test_support::open_session(server.port(), server.ca(), "directrice@ac-test.fr",
                                                         test_support::kPlantedMailPassword);
        ASSERT_TRUE(other.append_internal("INBOX", "Subject: x\r\n\r\nx\r\n", {}, std::nullopt, false));
    }

    TempHome home;
    DovecotServer server;
};

// The stored credential is used when the start gives no password; a delivered message gives a
// notify event on the harness's output.
TEST_F(DovecotIdleCommands, ADeliveredMessageIsNotified) {
    auto cmd = harness({"cmd_keychain_set",
                        json{{"account", "directrice@ac-test.fr"}, {"password", test_support::kPlantedMailPassword}}.dump(),
                        "set_account_config", config_for("localhost", server.port(), "Directrice@ac-test.fr").dump(),
                        "imap_idle_start",
                        json{{"opts", {{"email", "directrice@ac-test.fr"}, {"password", ""}, {"folders", json::array({"INBOX"})}}}}.dump()});
    EXPECT_EQ(cmd->ready(), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(json::parse(cmd->next_line(std::chrono::seconds(30)).value()), (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(cmd->next_line(std::chrono::seconds(30)).value(), R"({"ok":true,"value":{"ok":true}})");
    std::optional<json> event;
    for (int i = 0; i < 30 && !event; ++i) {
        deliver();
        event = next_event(*cmd, std::chrono::seconds(1));
    }
    ASSERT_TRUE(event) << cmd->stderr_text();
    EXPECT_EQ(*event, (json{{"event", "mail:idle-notify"},
                            {"payload", {{"folder", "INBOX"}, {"email", "directrice@ac-test.fr"}, {"kind", "notify"}}}}));
    cmd->stop();
    EXPECT_EQ(cmd->stderr_text().find("Pl4nted"), std::string::npos);
}

TEST_F(DovecotIdleCommands, AWrongPasswordEndsEachWatcher) {
    auto cmd = harness({"set_account_config", config_for("localhost", server.port(), "directrice@ac-test.fr").dump(),
                        "imap_idle_start",
                        json{{"opts", {{"email", "directrice@ac-test.fr"}, {"password", "faux"}, {"folders", json::array({"INBOX", "Sent"})}}}}
                            .dump()});
    EXPECT_EQ(cmd->next_line(std::chrono::seconds(30)).value(), R"({"ok":true,"value":{"ok":true}})");
    std::set<std::string> folders;
    for (int i = 0; i < 2; ++i) {
        auto event = next_event(*cmd, std::chrono::seconds(60));
        ASSERT_TRUE(event) << cmd->stderr_text();
        EXPECT_EQ(event->at("payload").at("error"),
                  "AUTH_FAILED: No Response: [AUTHENTICATIONFAILED] Authentication failed.");
        EXPECT_FALSE(event->at("payload").contains("error_kind"));
        folders.insert(event->at("payload").at("folder").get<std::string>());
    }
    EXPECT_EQ(folders, (std::set<std::string>{"INBOX", "Sent"}));
    EXPECT_FALSE(cmd->next_line(std::chrono::seconds(1)));  // nothing more: no retry
    const std::string log = cmd->stderr_text();
    EXPECT_NE(log.find("[imap_idle] INBOX — thread terminé."), std::string::npos) << log;
    EXPECT_NE(log.find("[imap_idle] Sent — thread terminé."), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrel
