// Orphan reconciliation against a real Dovecot: messages moved behind our back by doveadm are
// found again by Message-ID and their rows rewritten, through the command harness as the
// interface calls it (answer at once, summary in "reconcile-done"), and in process for the
// fence of the database.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "mail/reconcile.hpp"
#include "mail/sync_bulk/view_folder.hpp"
#include "runtime/events.hpp"
#include "support/appel_pin.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/planted_secrets.hpp"
#include "unit/mail/store_fixture.hpp"
#include "util/text.hpp"

#ifndef VANTREL_TEST_CMD
#error "VANTREL_TEST_CMD must name build/test/vantrel-cmd"
#endif

using namespace vantrel;
using namespace vantrel::mail_store_test;
using test_support::DovecotServer;
using test_support::PeerProcess;

namespace {

std::string message_id(int i) { return "<m" + std::to_string(i) + "@ac-test.fr>"; }

std::string message(int i) {
    return "From: parent@example.org\r\nTo: directrice@ac-test.fr\r\nSubject: Message " + std::to_string(i) +
           "\r\nMessage-ID: " + message_id(i) + "\r\n\r\nBonjour.\r\n";
}

std::string login_name() {
    // Dovecot looks logins up in lower case.
    return text::to_lower_ascii(std::string("orph-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                "@ac-test.fr");
}

std::string summary(uint64_t scanned, uint64_t relocated, uint64_t not_found, uint64_t errors, uint64_t merged) {
    return reconcile::ReconcileSummary{scanned, relocated, not_found, errors, merged}.to_json().dump();
}

class DovecotReconcile : public ::testing::Test {
protected:
    explicit DovecotReconcile(int messages = 3)
        : user(login_name()), server(s.home.home() / "dovecot", {{user, password, {{"INBOX", inbox(messages)}, {"Archives", {}}}}}) {
        s.home.env().set("VANTREL_TEST_CA", server.ca());
    }
    static std::vector<std::string> inbox(int messages) {
        std::vector<std::string> raw;
        for (int i = 1; i <= messages; ++i) raw.push_back(message(i));
        return raw;
    }

    // A row of the message `i` as the last synchronisation of INBOX left it.
    int64_t row(db::Connection& conn, int i, const Json& columns = Json::object()) {
        Json c = {{"origin_account_email", user}, {"origin_message_id", message_id(i)}, {"origin_uid", std::to_string(i)}};
        for (const auto& [k, v] : columns.items()) c[k] = v;
        return add_mail(conn, c);
    }
    // Another client moves messages from INBOX to Archives.
    void move_to_archives(const std::vector<std::string>& search) {
        std::vector<std::string> args{"move", "-u", user, "Archives", "mailbox", "INBOX"};
        args.insert(args.end(), search.begin(), search.end());
        server.doveadm(args);
    }
    static std::vector<std::string> by_id(int i) { return {"header", "Message-ID", message_id(i)}; }
    // Where the message `i` lies in Archives, as the row should now say: "Archives|uid|uidvalidity".
    std::string archived_place(int i) {
        auto value_of = [](const std::string& out, const std::string& key) {
            const size_t at = out.find(key + "=");
            if (at == std::string::npos) return std::string("?");
            const size_t from = at + key.size() + 1;
            return out.substr(from, out.find_first_not_of("0123456789", from) - from);
        };
        std::vector<std::string> fetch{"-f", "flow", "fetch", "-u", user, "uid", "mailbox", "Archives"};
        for (const auto& w : by_id(i)) fetch.push_back(w);
        const std::string uid = value_of(server.doveadm(fetch), "uid");
        const std::string validity =
            value_of(server.doveadm({"-f", "flow", "mailbox", "status", "-u", user, "uidvalidity", "Archives"}), "uidvalidity");
        return "Archives|" + uid + "|" + validity + "|Archives";
    }

    Json call_of(const std::vector<Json>& orphans, const Json& extra = Json::object()) const {
        Json opts = {{"email", user}, {"password", password}, {"orphans", Json(orphans)}};
        for (const auto& [k, v] : extra.items()) opts[k] = v;
        return {{"opts", opts}};
    }
    static Json orphan(int64_t id, const std::string& message, const std::string& source = "INBOX") {
        return {{"internalId", id}, {"messageId", message}, {"sourceFolder", source}};
    }

    // The harness, kept up while the test acts, with the account's server set first.
    std::unique_ptr<PeerProcess> harness(const std::vector<Json>& calls) {
        std::vector<std::string> argv{VANTREL_TEST_CMD, "--wait", "120", "set_account_config",
                                      Json{{"opts", {{"imapHost", "localhost"}, {"imapPort", server.port()},
                                                     {"smtpHost", "localhost"}, {"emailDomain", "ac-test.fr"}}}}
                                          .dump()};
        for (const auto& c : calls) {
            argv.push_back("imap_reconcile_orphans");
            argv.push_back(c.dump());
        }
        auto cmd = std::make_unique<PeerProcess>(argv, std::chrono::seconds(60));
        EXPECT_EQ(cmd->ready(), (Json{{"ok", true}, {"value", true}}));
        return cmd;
    }
    // The harness's lines until `events` summaries came (at most 120 s): the answers, and the
    // summaries as their text, in order.
    struct Lines {
        std::vector<Json> answers;
        std::vector<std::string> summaries;
    };
    static Lines read_until_events(PeerProcess& cmd, size_t events) {
        Lines seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (seen.summaries.size() < events && std::chrono::steady_clock::now() < until) {
            auto line = cmd.next_line(std::chrono::seconds(1));
            if (!line) continue;
            const auto parsed = nlohmann::ordered_json::parse(*line);
            if (parsed.contains("event")) {
                EXPECT_EQ(parsed["event"], "reconcile-done");
                seen.summaries.push_back(parsed["payload"].dump());
            } else {
                seen.answers.push_back(Json::parse(*line));
            }
        }
        return seen;
    }
    static std::string place(db::Connection& conn, int64_t id) {
        auto r = rows(conn, "SELECT origin_mailbox, origin_uid, origin_uidvalidity, folder FROM mails WHERE internal_id = " +
                                std::to_string(id));
        return r.empty() ? "absent" : r[0];
    }

    School s;
    std::string user;
    std::string password = test_support::kPlantedMailPassword;
    DovecotServer server;
};

TEST_F(DovecotReconcile, AMovedMessageIsRelocatedAndItsDuplicateInTheNewFolderMerged) {
    auto conn = s.open();
    const int64_t moved = row(conn, 1);
    const int64_t orphan_with_copy = row(conn, 2);
    // The copy a later synchronisation of Archives made, with a mark queued on it.
    const int64_t copy = row(conn, 2, {{"origin_mailbox", "Archives"}, {"folder", "Archives"}, {"origin_uid", "40"}});
    sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" + std::to_string(copy) +
                  ", 'flag', '{\"is_unread\":false}', 'pending')");
    const int64_t blank = row(conn, 3, {{"origin_message_id", "   "}, {"identity_key", "k-blank"}});
    const int64_t nowhere = row(conn, 9, {{"origin_message_id", "<ailleurs@ac-test.fr>"}});
    move_to_archives(by_id(1));
    move_to_archives(by_id(2));

    auto cmd = harness({call_of({orphan(moved, message_id(1)), orphan(orphan_with_copy, message_id(2)),
                                 orphan(blank, "   "), orphan(nowhere, "ailleurs@ac-test.fr")})});
    const auto seen = read_until_events(*cmd, 1);
    ASSERT_EQ(seen.answers, (std::vector<Json>{{{"ok", true}, {"value", true}}})) << cmd->stderr_text();
    ASSERT_EQ(seen.summaries, (std::vector<std::string>{summary(4, 2, 2, 0, 1)})) << cmd->stderr_text();

    EXPECT_EQ(place(conn, moved), archived_place(1));
    EXPECT_EQ(place(conn, orphan_with_copy), archived_place(2));
    EXPECT_EQ(place(conn, copy), "absent");
    EXPECT_EQ(rows(conn, "SELECT mail_internal_id, action FROM imap_outbox"),
              (std::vector<std::string>{std::to_string(orphan_with_copy) + "|flag"}));
    EXPECT_EQ(place(conn, blank), "INBOX|3|7|INBOX");
    EXPECT_EQ(place(conn, nowhere), "INBOX|9|7|INBOX");
}

// The row one orphan stands for changes between the search and the write (another writer
// holds the database meanwhile), another has a move queued: neither is written nor counted.
// An empty list starts no run, and a bad prefix is refused before any.
TEST_F(DovecotReconcile, AChangedRowOrAQueuedMoveIsCountedNowhere) {
    auto conn = s.open();
    const int64_t changed = row(conn, 1);
    const int64_t queued = row(conn, 2);
    sql(conn, "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) VALUES (" + std::to_string(queued) +
                  ", 'move', '{\"target_mailbox\":\"Classement\"}', 'pending')");
    const int64_t unreachable = row(conn, 9, {{"origin_message_id", "<ailleurs@ac-test.fr>"}});
    move_to_archives({"all"});
    const std::string queued_before = place(conn, queued);

    // The other writer: its change is not committed until the run has searched every orphan.
    sql(conn, "BEGIN IMMEDIATE; UPDATE mails SET origin_uid = '99' WHERE internal_id = " + std::to_string(changed));
    auto bad_prefix = sync_bulk::normalize_view_prefix(std::string("/"));
    ASSERT_FALSE(bad_prefix.ok());
    auto cmd = harness({call_of({}), call_of({orphan(changed, message_id(1))}, {{"viewFolderPrefix", "/"}}),
                        // The last one's search fails: its source folder does not exist.
                        call_of({orphan(changed, message_id(1)), orphan(queued, message_id(2)),
                                 orphan(unreachable, "<ailleurs@ac-test.fr>", "Nulle part")})});
    const std::string searched = "[reconcile] locate internal_id=" + std::to_string(unreachable) + ": Recherche IMAP incomplète";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cmd->stderr_text().find(searched) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sql(conn, "COMMIT");
    ASSERT_NE(cmd->stderr_text().find(searched), std::string::npos) << cmd->stderr_text();

    const auto seen = read_until_events(*cmd, 1);
    EXPECT_EQ(seen.answers, (std::vector<Json>{{{"ok", true}, {"value", true}},
                                              {{"ok", false}, {"error", bad_prefix.error()}},
                                              {{"ok", true}, {"value", true}}}));
    // Runs of a login go in order: a run of the empty list would have reported first.
    ASSERT_EQ(seen.summaries, (std::vector<std::string>{summary(3, 0, 0, 1, 0)})) << cmd->stderr_text();
    EXPECT_EQ(place(conn, changed), "INBOX|99|7|INBOX");
    EXPECT_EQ(place(conn, queued), queued_before);
}

class DovecotReconcileTen : public DovecotReconcile {
protected:
    DovecotReconcileTen() : DovecotReconcile(10) {}
};

// Ten calls of one login, as fast as the interface can send them: the runs take their turn on
// the login's worker, each with its own summary, and all of them use the one session.
TEST_F(DovecotReconcileTen, TenCallsOfOneLoginRunInTurnOnOneSession) {
    auto conn = s.open();
    std::vector<int64_t> ids;
    std::vector<Json> calls;
    for (int i = 1; i <= 10; ++i) {
        ids.push_back(row(conn, i));
        calls.push_back(call_of({orphan(ids.back(), message_id(i))}));
    }
    move_to_archives({"all"});
    auto cmd = harness(calls);
    const auto seen = read_until_events(*cmd, 10);
    EXPECT_EQ(seen.answers, std::vector<Json>(10, {{"ok", true}, {"value", true}}));
    EXPECT_EQ(seen.summaries, std::vector<std::string>(10, summary(1, 1, 0, 0, 0))) << cmd->stderr_text();
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(place(conn, ids[i - 1]), archived_place(i)) << i;
    cmd->stop();
    const std::string log = server.log();
    size_t logins = 0;
    for (size_t at = log.find("Login: user=<" + user + ">"); at != std::string::npos;
         at = log.find("Login: user=<" + user + ">", at + 1))
        ++logins;
    EXPECT_EQ(logins, 1u) << log;
}

// In process: the fence of the interface's database, read from `opts`.
class DovecotReconcileFence : public DovecotReconcile {
protected:
    DovecotReconcileFence() {
        test_support::point_login_at(user, server.port());
        events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard guard(mutex);
            auto text = bridge::json_text_of(payload);
            seen.push_back(name + " " + (text ? std::string(*text) : payload.dump()));
            arrived.notify_all();
        });
    }
    ~DovecotReconcileFence() override { events::set_sink({}); }
    // Runs one call and answers its event and what it wrote on standard error.
    std::pair<std::string, std::string> run(const Json& args) {
        testing::internal::CaptureStderr();
        auto a = call("imap_reconcile_orphans", args);
        std::string event;
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(a.ok) << a.error;
            if (a.ok) arrived.wait_for(lock, std::chrono::seconds(60), [this] { return !seen.empty(); });
            if (!seen.empty()) event = seen.front();
            seen.clear();
        }
        return {event, testing::internal::GetCapturedStderr()};
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> seen;
};

TEST_F(DovecotReconcileFence, AnotherSchoolOrAStaleStampWritesNothing) {
    auto conn = s.open();
    const int64_t id = row(conn, 1);
    move_to_archives({"all"});
    const std::string before = place(conn, id);
    auto stamp = test_support::ready_stamp(s.app);
    ASSERT_TRUE(stamp.ok()) << stamp.error();
    const Json good_stamp = stamp.value();

    const std::string failed = "reconcile-done " + summary(1, 0, 0, 1, 0);
    auto [event, log] = run(call_of({orphan(id, message_id(1))}, {{"expectedDbPath", s.other_address()}}));
    EXPECT_EQ(event, failed);
    EXPECT_NE(log.find("[reconcile] open db: database_scope_changed\n"), std::string::npos) << log;

    ASSERT_TRUE(test_support::invoke("spaces_switch", {{"id", "b"}}).ok());
    ASSERT_TRUE(test_support::invoke("spaces_switch", {{"id", "a"}}).ok());
    std::tie(event, log) =
        run(call_of({orphan(id, message_id(1))}, {{"expectedDbPath", s.address()}, {"incarnation", good_stamp}}));
    EXPECT_EQ(event, failed);
    EXPECT_NE(log.find("[reconcile] open db: appel_scope_changed\n"), std::string::npos) << log;
    EXPECT_EQ(place(conn, id), before);

    // The address and a fresh stamp of the active school: written.
    stamp = test_support::ready_stamp(s.app);
    ASSERT_TRUE(stamp.ok()) << stamp.error();
    std::tie(event, log) =
        run(call_of({orphan(id, message_id(1))}, {{"expectedDbPath", s.address()}, {"incarnation", Json(stamp.value())}}));
    EXPECT_EQ(event, "reconcile-done " + summary(1, 1, 0, 0, 0)) << log;
    EXPECT_EQ(place(conn, id), archived_place(1));
}

}  // namespace
