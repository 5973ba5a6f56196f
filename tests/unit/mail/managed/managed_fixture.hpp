// A school space for the managed send's tests: the registry the application's set-up makes,
// a database made by the interface's schema, the mail settings of one personal account, queued
// smtp_outbox rows, and the requests the interface would build for them. With MailPeers, the
// SMTP peer and a real Dovecot behind that account.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "mail/imap_client/account_config.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/peers/smtp_peer.hpp"
#include "support/planted_secrets.hpp"
#include "support/school_db.hpp"
#include "support/settings_db.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

#if !defined(VANTREL_CMD) || !defined(VANTREL_TEST_CMD)
#error "VANTREL_CMD and VANTREL_TEST_CMD must name build/vantrel-cmd and build/test/vantrel-cmd"
#endif

namespace vantrel::managed_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Used as the message's password, the SMTP peer's user password and, by default, the Dovecot
// account's password, so all three agree unless a test passes another IMAP password.
inline constexpr const char* kPassword = test_support::kPlantedMailPassword;

// Builds a 32-hex-digit token. The first 16 digits are a constant plus the process id, and the
// last 16 are a per-process counter starting at 1, so tokens differ between calls and between test
// processes. The atomic counter keeps threads of one process from drawing the same value.
inline std::string fresh_token() {
    static std::atomic<uint64_t> n{0};
    // Room for two 16-digit fields plus the terminating null.
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", 0xfeedc0de00000000ULL + static_cast<unsigned long long>(::getpid()),
                  static_cast<unsigned long long>(++n));
    return buf;
}

// Derives one account per test so that spaces of different tests never share a mailbox. The test's
// name, cut to 48 characters, goes between "gere-" and "@ac-test.fr", all lowercased. For
// EightThreadsWithOneRequestDeliverOnce that gives
// gere-eightthreadswithonerequestdeliveronce@ac-test.fr.
inline std::string login_name() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return text::to_lower_ascii("gere-" + test.substr(0, 48) + "@ac-test.fr");
}

// The harness's answer lines.
struct Run {
    // Parsed answers, one for each stdout line that starts with '{'; other output lines are
    // skipped.
    std::vector<json> lines;
    // The raw process result; its stderr is what failing expectations print.
    subprocess::Outcome outcome;
    // Throws through at() when answer i is missing or has no "value", so a test that reads a value
    // from a failed run stops there.
    const json& value(size_t i = 0) const { return lines.at(i).at("value"); }
    // Returns the answer's error text, or a marked dump of the whole line when it has none, so an
    // expectation on an error prints what came instead.
    std::string error(size_t i = 0) const {
        const auto& l = lines.at(i);
        return l.contains("error") ? l["error"].get<std::string>() : "(no error) " + l.dump();
    }
};

// The account configuration every harness run sets first while MailPeers live (the harness is
// a process of its own).
inline std::vector<std::string>& account_commands() {
    // Empty while no MailPeers exists. Its constructor fills it and its destructor clears it, so
    // harness runs outside that lifetime send no account set-up.
    static std::vector<std::string> commands;
    return commands;
}

// Runs the harness binary with the account commands first and the given words after, waits at most
// 120 seconds and collects each JSON answer line. With a prefix, its first word becomes the
// program and the rest go before the harness path: {"env","A=1"} runs env A=1 followed by the
// harness and its arguments.
inline Run harness(const std::vector<std::string>& given, const std::vector<std::string>& prefix = {}) {
    std::string program = VANTREL_TEST_CMD;
    std::vector<std::string> args = account_commands();
    args.insert(args.end(), given.begin(), given.end());
    std::vector<std::string> words = args;
    if (!prefix.empty()) {
        program = prefix.front();
        words.clear();
        words.insert(words.end(), prefix.begin() + 1, prefix.end());
        words.push_back(VANTREL_TEST_CMD);
        words.insert(words.end(), args.begin(), args.end());
    }
    Run r{{}, subprocess::run(program, words, std::chrono::seconds(120))};
    std::istringstream out(r.outcome.out);
    for (std::string line; std::getline(out, line);)
        if (!line.empty() && line.front() == '{') r.lines.push_back(json::parse(line));
    // The set_account_config command answers first; dropping its line makes lines[0] the answer to
    // the caller's own request.
    if (!account_commands().empty() && !r.lines.empty()) r.lines.erase(r.lines.begin());
    return r;
}

class ManagedSpace {
public:
    // Asks the main program for its spaces and uses the first one listed. Its id becomes `space`,
    // and its directory under the temp home's app data holds the database, which is then given the
    // school schema and account_email. Throws when spaces_list fails.
    explicit ManagedSpace(std::string user = "directrice@ac-test.fr") : user(std::move(user)) {
        auto setup = subprocess::run(VANTREL_CMD, {"spaces_list"}, std::chrono::seconds(60));
        if (!setup.succeeded()) throw std::runtime_error("spaces_list: " + setup.err);
        const auto listed = json::parse(setup.out)["value"][0];
        space = listed["id"];
        db = home.app_data() / listed["dir"].get<std::string>() / "vantrel.db";
        test_support::install_school_db(db);
        // `this->` is needed here because the parameter `user` shadows the member and has already
        // been moved from in the initializer list.
        setting("account_email", this->user);
    }

    // The address that send requests carry as expectedDbPath and that reconciliations carry as
    // their database.
    std::string address() const { return "sqlite:" + db.string(); }
    void sql(const std::string& statements) const { test_support::run_sql(db, statements); }
    std::string scalar(const std::string& query) const {
        auto c = db::Connection::open(db, SQLITE_OPEN_READONLY).value();
        auto s = c.prepare(query).value();
        // Returns the text "NULL" both when there is no row and when the first column is NULL, so
        // number() throws through std::stoll in either case.
        if (!s.step().value() || s.column_type(0) == SQLITE_NULL) return "NULL";
        return std::string(s.column_text(0));
    }
    int64_t number(const std::string& query) const { return std::stoll(scalar(query)); }
    void setting(const std::string& key, const std::string& value) const {
        // INSERT OR REPLACE keeps one value per key, so calling it again overwrites the earlier
        // value.
        sql("INSERT OR REPLACE INTO settings(key,value) VALUES(" + quote(key) + "," + quote(value) + ")");
    }
    // Doubles each single quote to make an SQL literal: O'Neil becomes 'O''Neil'.
    static std::string quote(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

    // A queued payload in the outbox's snake_case keys, with cc and bcc empty and no attachments.
    json payload(const std::string& subject = "Sortie scolaire") const {
        return {{"subject", subject}, {"body_text", "Bonjour,\nla sortie a lieu jeudi."},
                {"body_html", "<p>Bonjour,</p><p>la sortie a lieu jeudi.</p>"}, {"to", "Parent Un <Parent1@ac-test.fr>"},
                {"cc", ""}, {"bcc", ""}, {"attachments", json::array()}};
    }
    // Maps a queued payload to the request's camelCase message and adds this account's login,
    // password and sender.
    json message(const json& queued) const {
        return {{"email", user}, {"password", kPassword}, {"fromEmail", user}, {"to", queued["to"]},
                {"cc", queued["cc"]}, {"bcc", queued["bcc"]}, {"subject", queued["subject"]},
                {"bodyText", queued["body_text"]}, {"bodyHtml", queued["body_html"]}};
    }

    // A pending row; its id.
    int64_t queue(const json& queued, const std::string& client_msg_id = "") const {
        // Shared by every space in the process, so generated client ids run msg-1, msg-2 and so on
        // without repeating; the row id is then read back by that client id.
        static std::atomic<int> n{0};
        const std::string id = client_msg_id.empty() ? "msg-" + std::to_string(++n) : client_msg_id;
        sql("INSERT INTO smtp_outbox(client_msg_id,payload) VALUES(" + quote(id) + "," + quote(queued.dump()) + ")");
        return number("SELECT id FROM smtp_outbox WHERE client_msg_id=" + quote(id));
    }

    // The row as the interface reads it for `pending`.
    json pending(int64_t id) const {
        auto c = db::Connection::open(db, SQLITE_OPEN_READONLY).value();
        auto s = c.prepare("SELECT id,client_msg_id,payload,retry_count,created_at,send_at,next_retry_at,attempt_token "
                           "FROM smtp_outbox WHERE id=" + std::to_string(id)).value();
        if (!s.step().value()) throw std::runtime_error("no row");
        // NULL columns become JSON null; all others become text.
        auto opt = [&](int i) { return s.column_type(i) == SQLITE_NULL ? json(nullptr) : json(std::string(s.column_text(i))); };
        return {{"id", s.column_int64(0)}, {"clientMsgId", std::string(s.column_text(1))}, {"payload", std::string(s.column_text(2))},
                {"retryCount", s.column_int64(3)}, {"createdAt", std::string(s.column_text(4))}, {"sendAt", opt(5)},
                {"nextRetryAt", opt(6)}, {"attemptToken", opt(7)}};
    }

    // The send request of row `id` as the interface builds it.
    json request(int64_t id, const std::string& token) const {
        // Built from the row as it reads now, so the request carries the row's current
        // attempt_token and retry state.
        const json p = pending(id);
        const json queued = json::parse(p["payload"].get<std::string>());
        // sentPayload is this slimmed summary serialized to a string, not an object.
        json sent = {{"slimmed", true}, {"subject", queued["subject"]}, {"to", queued["to"]}};
        return {{"expectedDbPath", address()}, {"schoolId", space}, {"attemptToken", token}, {"pending", p},
                {"message", message(queued)}, {"sentScope", nullptr}, {"sentPayload", sent.dump()}};
    }
    // Wraps a send request in the harness's {"request":{"send":...}} form as one serialized
    // argument.
    static std::string send_args(const json& request) { return json{{"request", {{"send", request}}}}.dump(); }
    std::string reconcile_args() const {
        return json{{"request", {{"reconcile", {{"expectedDbPath", address()}, {"schoolId", space}}}}}}.dump();
    }

    // Returns JSON null when the row is gone. Every column, numbers included, comes back as text
    // or null.
    json row(int64_t id) const {
        auto c = db::Connection::open(db, SQLITE_OPEN_READONLY).value();
        auto s = c.prepare("SELECT status,provider_msg_id,payload,next_retry_at,error_kind,error_message,attempt_token,"
                           "claimed_at,processed_at FROM smtp_outbox WHERE id=" + std::to_string(id)).value();
        if (!s.step().value()) return nullptr;
        static const char* names[] = {"status", "provider_msg_id", "payload", "next_retry_at", "error_kind",
                                      "error_message", "attempt_token", "claimed_at", "processed_at"};
        json out;
        for (int i = 0; i < 9; ++i)
            out[names[i]] = s.column_type(i) == SQLITE_NULL ? json(nullptr) : json(std::string(s.column_text(i)));
        return out;
    }

    // Declared first, so the temp home is built before the constructor body derives the database
    // path from it.
    test_support::TempHome home;
    std::string user;
    // The id of the first listed space, sent as schoolId.
    std::string space;
    fs::path db;
};

// The SMTP peer and a Dovecot for the space's account, configured as the account's servers.
class MailPeers {
public:
    // `imap_password`: the Dovecot account's own password (another one makes the Sent copy fail).
    MailPeers(ManagedSpace& space, const json& smtp_scenario = json::object(), const std::string& imap_password = kPassword)
        : imap(space.home.home() / "dovecot", {{space.user, imap_password, {{"Sent", {}}}}}),
          smtp(space.home.home() / "smtp", scenario_with_user(space.user, smtp_scenario), "ssl") {
        // Passes the SMTP peer's certificate authority to the code under test through the
        // environment, for its TLS connection.
        space.home.env().set("VANTREL_TEST_CA", smtp.ca());
        account_config::SetAccountConfigOptions o;
        o.imapHost = "localhost";
        o.imapPort = static_cast<uint16_t>(imap.port());
        o.smtpHost = "localhost";
        o.smtpPort = static_cast<uint16_t>(smtp.port());
        o.smtpSecurity = "ssl";
        o.emailDomain = "ac-test.fr";
        o.login = space.user;
        // Configures the servers for sends made in this process. The same options are stored below
        // as harness commands because the harness runs as a process of its own.
        if (!account_config::set_account_config(o)) throw std::runtime_error("localhost refusé");
        const json config = {{"imapHost", "localhost"}, {"imapPort", imap.port()}, {"smtpHost", "localhost"},
                             {"smtpPort", smtp.port()}, {"smtpSecurity", "ssl"}, {"emailDomain", "ac-test.fr"},
                             {"login", space.user}};
        account_commands() = {"set_account_config", json{{"opts", config}}.dump()};
    }
    ~MailPeers() { account_commands().clear(); }
    // The SMTP peer always admits the user with the planted password, whatever IMAP password was
    // chosen, so only the Sent copy can be made to fail.
    static json scenario_with_user(const std::string& user, json scenario) {
        scenario["users"] = {{user, kPassword}};
        return scenario;
    }
    // Each DATA the peer received counts as one delivery.
    size_t delivered() const { return smtp.events("data").size(); }
    // How many messages of `folder` carry `message_id` (angle brackets included).
    size_t copies(const std::string& user, const std::string& folder, const std::string& message_id) const {
        // Counts the non-empty lines of doveadm's search output, one line for each matching
        // message.
        const std::string out = imap.doveadm({"search", "-u", user, "mailbox", folder, "header", "Message-ID", message_id});
        size_t lines = 0;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines += !line.empty();
        return lines;
    }

    test_support::DovecotServer imap;
    test_support::SmtpServer smtp;
};

}  // namespace vantrel::managed_test
