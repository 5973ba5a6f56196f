// The connection layer against a real Dovecot: logins, certificates, a pooled runner, and the
// IDLE watchers with their events, their reconnection and their stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "imap/client.hpp"
#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/connect.hpp"
#include "mail/imap_client/imap_idle.hpp"
#include "mail/imap_client/pool.hpp"
#include "runtime/events.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "support/test_clock.hpp"
#include "util/text.hpp"

namespace vantrel {
namespace {

using nlohmann::json;
using test_support::DovecotServer;
using test_support::TempHome;
using test_support::TestClock;

// The message planted in INBOX, appended again by deliver(); the pooled fetch must return it byte
// for byte.
const char* kMessage = "From: parent@example.org\r\nSubject: Absence\r\n\r\nMon fils est malade.\r\n";

// Suffixing the test's name gives each test its own login, so events and stderr lines from
// watchers of another test cannot be counted as this one's.
std::string login_name(const char* user) {
    // Dovecot looks logins up in lower case.
    return text::to_lower_ascii(std::string(user) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Each test gets a temporary home and a Dovecot holding one user, with the planted password and
// one INBOX message.
class DovecotConnect : public ::testing::Test {
protected:
    DovecotConnect()
        : user(login_name("dir")),
          server(home.home() / "dovecot", {{user, test_support::kPlantedMailPassword, {{"INBOX", {kMessage}}}}}) {
        // The connection code takes the authority to trust from this variable. A test can set
        // another one to see the certificate refused.
        home.env().set("VANTREL_TEST_CA", server.ca());
        // Routes the login to this server's port, so calls given only the login reach this
        // Dovecot, as session::login, the pool and the watchers do below.
        test_support::point_login_at(user, server.port());
    }
    // Gives the host and port itself, and returns either the logged-in session or the error text.
    Result<imap_pool::Connected> connect(const std::string& password) {
        return imap_pool::connect_session_with_stream(user, password, "localhost", static_cast<uint16_t>(server.port()));
    }

    // Declaration order decides construction order: home and user must exist before server, whose
    // constructor reads both.
    TempHome home;
    std::string user;
    DovecotServer server;
};

TEST_F(DovecotConnect, PasswordsCertificatesAndAPooledRunner) {
    auto good = connect(test_support::kPlantedMailPassword);
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(good.value().session.noop());

    auto wrong = connect("pas le bon");
    ASSERT_FALSE(wrong);
    // The wrong password must surface as AUTH_FAILED followed by the server's NO text, unchanged.
    EXPECT_EQ(wrong.error(), "AUTH_FAILED: No Response: [AUTHENTICATIONFAILED] Authentication failed.");

    // A dedicated session opened from the login alone must accept a raw LOGOUT and answer OK.
    auto dedicated = imap_client::session::login(user, test_support::kPlantedMailPassword);
    ASSERT_TRUE(dedicated) << dedicated.error();
    EXPECT_TRUE(dedicated.value().run_command_and_check_ok("LOGOUT"));

    // Trusting another authority only: the certificate is refused, with the TLS phase's suffix.
    const std::string other = test_support::other_ca();
    home.env().set("VANTREL_TEST_CA", other);
    auto untrusted = connect(test_support::kPlantedMailPassword);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().rfind("TLS connect: ", 0), 0u) << untrusted.error();
    EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
    EXPECT_NE(untrusted.error().find("[imap-connect phase=tls outcome=failure elapsed_ms="), std::string::npos);
    // The server's authority is set back before the pooled run, which would otherwise fail its TLS
    // step the same way.
    home.env().set("VANTREL_TEST_CA", server.ca());

    // The runner opens INBOX and hands the session to the lambda. The lambda's Result becomes the
    // call's result.
    auto body = imap_pool::with_folder_session_interactive_expect<std::string>(
        user, test_support::kPlantedMailPassword, "INBOX", std::nullopt, [](imap::Session& s) -> Result<std::string> {
            // "1:*" covers every UID. BODY.PEEK[] reads the whole message without setting \Seen.
            // The planted message is the only one, so it is entry 0.
            auto f = s.uid_fetch("1:*", "BODY.PEEK[]");
            if (!f) return err(f.error().display());
            return std::string(f.value().value().at(0).body().value());
        });
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body.value(), kMessage);
}

// The events of the watchers, as the interface would receive them.
// Only the events of one login are kept: watchers of an earlier test may still be ending.
class EventLog {
public:
    // The sink is process-wide. It keeps events by name and by the lower-cased email, but wakes
    // the waiters on every event, kept or not.
    explicit EventLog(std::string login) : login_(std::move(login)) {
        events::set_sink([this](const std::string& name, const json& payload) {
            std::lock_guard guard(mutex_);
            if (name == imap_idle::kEvent && text::to_lower_ascii(payload.value("email", "")) == login_)
                seen_.push_back(payload);
            changed_.notify_all();
        });
    }
    // Clearing the sink keeps later events from calling into a destroyed log.
    ~EventLog() { events::set_sink({}); }
    // Waits (at most 60 s) until `count` events match; false when they do not come.
    bool wait_for(size_t count, const std::function<bool(const json&)>& match) {
        std::unique_lock lock(mutex_);
        // The predicate is checked again under the mutex after each wake-up, spurious ones
        // included. The result is false only when 60 s pass first.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_locked(match) >= count; });
    }
    size_t count(const std::function<bool(const json&)>& match) {
        std::lock_guard guard(mutex_);
        return count_locked(match);
    }
    std::vector<json> all() {
        std::lock_guard guard(mutex_);
        return seen_;
    }

private:
    // Callers must hold mutex_.
    size_t count_locked(const std::function<bool(const json&)>& match) const {
        return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), match));
    }
    std::string login_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> seen_;
};

std::string upper(std::string s) {
    // toupper is given an unsigned char, since a negative char is undefined input.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An empty folder matches any folder. The lambda captures by value, so it outlives the arguments.
auto kind_is(const std::string& kind, const std::string& folder = "") {
    return [kind, folder](const json& e) { return e.at("kind") == kind && (folder.empty() || e.at("folder") == folder); };
}

class DovecotIdle : public DovecotConnect {
protected:
    // Upper-cases only the first letter of the lower-case login, so events can be checked to carry
    // the login exactly as the start gave it.
    std::string shown_login() const {
        std::string shown = user;
        shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
        return shown;
    }
    imap_idle::IdleStartResult start(std::vector<std::string> folders, const std::string& password) {
        // The login as the interface may hold it (Dovecot looks it up in lower case).
        return imap_idle::imap_idle_start_blocking({shown_login(), password, std::move(folders)});
    }
    // Appends through a second session, so the watcher sees the new message as another client's
    // delivery.
    void deliver() {
        imap::Session other =
            test_support::open_session(server.port(), server.ca(), user, test_support::kPlantedMailPassword);
        ASSERT_TRUE(other.append_internal("INBOX", kMessage, {}, std::nullopt, false));
    }
    TestClock clock;  // back-offs pass without waiting for them
    // Built after user, and records every matching event from the start of the test.
    EventLog events{user};
};

TEST_F(DovecotIdle, NotifyLostConnectionReconnectionAndStop) {
    // Stderr is captured through the whole test, to find the watcher's log lines and to check that
    // the password never shows.
    testing::internal::CaptureStderr();
    // INBOX is named twice to check below that it gets one watcher only.
    auto started = start({"INBOX", "INBOX"}, test_support::kPlantedMailPassword);
    ASSERT_TRUE(started.ok);
    ASSERT_FALSE(started.error);
    // A message delivered before the watcher reached IDLE wakes nothing: deliver until one does.
    for (int i = 0; i < 20 && events.count(kind_is("notify")) == 0; ++i) {
        deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(events.wait_for(1, kind_is("notify", "INBOX")))
        << json(events.all()).dump() << testing::internal::GetCapturedStderr();
    // Once the earlier deliveries have all been told, one delivered message gives one notify.
    size_t before = 0;
    // Polls until the notify count holds steady for 1.5 s, so late notifies from the loop above
    // are not charged to the single delivery.
    while (before != events.count(kind_is("notify"))) {
        before = events.count(kind_is("notify"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    deliver();
    ASSERT_TRUE(events.wait_for(before + 1, kind_is("notify")));
    // A further pause, to see that no second notify follows the one message.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(events.count(kind_is("notify")), before + 1);

    // Killing the server must give a connection_lost error. After the restart the watcher must
    // reconnect, its back-off passing through the test clock.
    server.kill_server();
    ASSERT_TRUE(events.wait_for(1, [](const json& e) {
        return e.at("kind") == "error" && e.value("error", "") == "IDLE : Connection Lost" &&
               e.value("error_kind", "") == "connection_lost";
    }));
    server.start_server();
    ASSERT_TRUE(events.wait_for(1, kind_is("reconnected", "INBOX")));

    imap_idle::imap_idle_stop_blocking();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a stop ends the watchers within a second
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[imap_idle] Signal d'arrêt → INBOX"), std::string::npos) << log;
    EXPECT_NE(log.find("[imap_idle] INBOX — thread terminé."), std::string::npos) << log;
    // No stderr line may contain this marker.
    EXPECT_EQ(log.find("Pl4nted"), std::string::npos);

    // One watcher for the folder named twice: one reconnection.
    EXPECT_EQ(events.count(kind_is("reconnected")), 1u);
    // Events other than errors carry exactly three fields; error events may add error and
    // error_kind.
    for (const auto& e : events.all()) {
        EXPECT_EQ(e.at("email"), shown_login());  // the login as the start gave it
        if (e.at("kind") != "error") {
            EXPECT_EQ(e.size(), 3u);
        }
    }
}

TEST_F(DovecotIdle, ARefusedLoginEndsEachWatcherAfterOneEvent) {
    testing::internal::CaptureStderr();
    auto started = start({"INBOX", "Sent"}, "pas le bon");
    // start only launches the threads, so the refused login shows up later, as events.
    ASSERT_TRUE(started.ok);  // the threads connect later
    ASSERT_TRUE(events.wait_for(2, kind_is("error")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* folder : {"INBOX", "Sent"}) {
        EXPECT_EQ(events.count([folder](const json& e) {
                      return e.at("folder") == folder &&
                             e.at("error") == "AUTH_FAILED: No Response: [AUTHENTICATIONFAILED] Authentication failed." &&
                             !e.contains("error_kind");
                  }),
                  1u);
        EXPECT_NE(log.find(std::string("[imap_idle] ") + folder + " — thread terminé."), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("[imap_idle] ") + folder + " — auth refusée, arrêt du watcher : AUTH_FAILED"),
                  std::string::npos);
    }
    // Exactly two events for two folders shows neither watcher retried after the refusal.
    EXPECT_EQ(events.all().size(), 2u);
    // An empty folder list is refused with this message.
    EXPECT_FALSE(imap_idle::imap_idle_start_blocking({user, "x", {}}).ok);
    EXPECT_EQ(imap_idle::imap_idle_start_blocking({user, "x", {}}).error, "Au moins un dossier requis");
}

// A new start for a login already watched stops that login's watchers, even when it differs by
// case and surrounding blanks. Another login's watchers run on until the stop at the end.
TEST_F(DovecotIdle, ANewStartForTheLoginStopsItsWatchersOnly) {
    testing::internal::CaptureStderr();
    // The second login is routed to the same server.
    test_support::point_login_at("autre@ac-test.fr", server.port());
    ASSERT_TRUE(start({"INBOX"}, test_support::kPlantedMailPassword).ok);
    ASSERT_TRUE(imap_idle::imap_idle_start_blocking({"autre@ac-test.fr", "x", {"INBOX"}}).ok);
    ASSERT_TRUE(imap_idle::imap_idle_start_blocking({" " + upper(user) + "  ", "y", {"Sent"}}).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    imap_idle::imap_idle_stop_blocking();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string log = testing::internal::GetCapturedStderr();
    // The first INBOX watcher was stopped by the second start, whose raw login, blanks included,
    // appears in the message.
    EXPECT_NE(log.find("[imap_idle] Signal d'arrêt ( " + upper(user) + "  ) → INBOX"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[imap_idle] Signal d'arrêt → Sent"), std::string::npos) << log;
    EXPECT_NE(log.find("[imap_idle] Signal d'arrêt → INBOX"), std::string::npos) << log;  // the other login's
    // A stop with nothing to stop writes nothing.
    testing::internal::CaptureStderr();
    // A stop with no watchers left still returns ok.
    EXPECT_TRUE(imap_idle::imap_idle_stop_blocking().ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vantrel
