// The direct send and the connection test against the SMTP peer, a real Dovecot for the copy
// and the scripted IMAP peer for a copy cut after its literal: what reaches the SMTP server,
// where the archive copy lands, how every failure is reported, and that the copy never
// changes the verdict of an accepted mail. The command rows are driven through the test
// variant of the command harness.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mail/imap_client/account_config.hpp"
#include "mail/smtp_client/direct_send.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/peers/smtp_peer.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

#ifndef VANTREL_TEST_CMD
#error "VANTREL_TEST_CMD must name build/test/vantrel-cmd"
#endif

namespace vantrel::smtp_client {
namespace {

using nlohmann::json;
using test_support::DovecotServer;
using test_support::ScriptedImapPeer;
using test_support::SmtpServer;
using test_support::TempHome;

// The same password is given to the Dovecot user and to the SMTP peer's user.
constexpr const char* kPassword = test_support::kPlantedMailPassword;

// The login is "envoi-" plus at most 48 characters of the test name, lowercased. That is at most 6
// + 48 = 54 bytes of local part, and each test gets its own mailbox.
std::string login_name() {
    // Dovecot looks logins up in lower case; a local part stays within 64 bytes.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return text::to_lower_ascii("envoi-" + test.substr(0, 48) + "@ac-test.fr");
}

// A one-pixel PNG and a small PDF, as the interface sends them.
const std::string kPng = text::base64_encode(std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9cc\xf8\xff\xff?"
    "\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82",
    67));
// The PDF text has no NUL, so the plain string constructor is enough.
const std::string kPdf = text::base64_encode("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");

// The request covers every part the later checks read. It has a display name in To, plus Cc and
// Bcc, a body line "." for dot stuffing, and HTML referring to cid:logo. The inline PNG answers to
// content_id "<logo>", and a PDF is attached as a plain attachment.
json mail(const std::string& login) {
    return json{{"email", login},
                {"password", kPassword},
                {"fromEmail", login},
                {"fromName", "Mme la Directrice"},
                {"to", "Parent Un <parent1@ac-test.fr>, parent2@ac-test.fr"},
                {"cc", "adjoint@ac-test.fr"},
                {"bcc", "inspection@ac-test.fr"},
                {"subject", "Sortie scolaire — autorisation"},
                {"bodyText", "Bonjour,\nvoici l'autorisation.\n.\nCordialement"},
                {"bodyHtml", "<p>Bonjour,</p><p><img src=\"cid:logo\"> voici l'autorisation.</p>"},
                {"attachments",
                 {{{"filename", "logo.png"}, {"content_type", "image/png"}, {"content_base64", kPng},
                   {"content_id", "<logo>"}, {"is_inline", true}},
                  {{"filename", "autorisation.pdf"}, {"content_type", "application/pdf"}, {"content_base64", kPdf}}}}};
}

// nlohmann's get throws if the JSON does not fit SendMailOptions.
SendMailOptions options_of(const json& j) { return j.get<SendMailOptions>(); }

// point_smtp writes the account configuration in this process, for the tests that call
// smtp_send_mail_blocking directly. It throws if set_account_config refuses it.
void point_smtp(const std::string& login, int imap_port, int smtp_port, const std::string& security) {
    account_config::SetAccountConfigOptions o;
    o.imapHost = "localhost";
    o.imapPort = static_cast<uint16_t>(imap_port);
    o.smtpHost = "localhost";
    o.smtpPort = static_cast<uint16_t>(smtp_port);
    o.smtpSecurity = security;
    o.emailDomain = "ac-test.fr";
    o.login = login;
    if (!account_config::set_account_config(o)) throw std::runtime_error("localhost refusé par la règle des serveurs");
}

// config_command builds the same settings as the JSON argument of the harness's set_account_config
// command.
json config_command(const std::string& login, int imap_port, int smtp_port, const std::string& security) {
    return json{{"opts",
                 {{"imapHost", "localhost"}, {"imapPort", imap_port}, {"smtpHost", "localhost"}, {"smtpPort", smtp_port},
                  {"smtpSecurity", security}, {"emailDomain", "ac-test.fr"}, {"login", login}}}};
}

struct Harness {
    std::vector<json> lines;
    std::string out;
    std::string err;
};

// Arguments alternate a command name and its JSON, and each command answers with one stdout line.
// So lines[i] is the answer to the i-th command. A non-JSON line makes json::parse throw, and the
// run is limited to 120 s.
Harness harness(const std::vector<std::string>& args) {
    auto outcome = subprocess::run(VANTREL_TEST_CMD, args, std::chrono::seconds(120));
    Harness h{{}, outcome.out, outcome.err};
    std::istringstream out(outcome.out);
    for (std::string line; std::getline(out, line);) h.lines.push_back(json::parse(line));
    return h;
}

// Starting at from lets a caller ignore the recipients recorded by earlier sends.
std::vector<std::string> recipients(const SmtpServer& server, size_t from = 0) {
    std::vector<std::string> out;
    const auto all = server.records();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i]["event"] == "rcpt") out.push_back(all[i]["to"]);
    return out;
}

// The raw FETCH answer of every message of `folder`: flags and header.
std::string folder_headers(const DovecotServer& server, const std::string& user, const std::string& folder) {
    auto s = test_support::open_session(server.port(), server.ca(), user, kPassword);
    auto selected = s.run_command_and_check_ok("SELECT \"" + folder + "\"");
    if (!selected) return "SELECT: " + selected.error().display();
    auto r = s.run_command_and_read_response("UID FETCH 1:* (FLAGS BODY.PEEK[HEADER])");
    return r ? r.value() : r.error().display();
}

// ---- Delivery and the copy ---------------------------------------------------------------

TEST(SmtpDirectSend, DeliversOverImplicitTlsAndStarttlsAndFilesTheCopyWithBcc) {
    // Each security mode gets its own home, Dovecot and SMTP peer, so nothing carries over between
    // iterations.
    for (const std::string security : {"ssl", "starttls"}) {
        SCOPED_TRACE(security);
        TempHome home;
        const std::string user = login_name();
        DovecotServer imap(home.home() / "dovecot", {{user, kPassword, {{"Sent", {}}}}});
        SmtpServer smtp(home.home() / "smtp", json{{"users", {{user, kPassword}}}}, security);
        home.env().set("VANTREL_TEST_CA", smtp.ca());
        // Configuration and send run in one harness process, so the send sees the configuration
        // just written.
        const auto run = harness({"set_account_config", config_command(user, imap.port(), smtp.port(), security).dump(),
                                  "smtp_send_mail", json{{"opts", mail(user)}}.dump()});
        ASSERT_EQ(run.lines.size(), 2u) << run.err;
        // The answer to the second command, the send, sits under "value".
        const json& reply = run.lines[1].at("value");
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["appended_to"], "Sent");
        EXPECT_EQ(reply["append_outcome"], "accepted");
        // The copy's bytes are not returned when the append succeeded.
        EXPECT_FALSE(reply.contains("archive_mime_base64"));
        EXPECT_FALSE(reply.contains("error"));
        ASSERT_TRUE(reply["message_id"].is_string());

        for (const auto& e : smtp.events("ehlo")) EXPECT_EQ(e["name"], "[127.0.0.1]");
        ASSERT_EQ(smtp.events("auth").size(), 1u);
        EXPECT_EQ(smtp.events("auth")[0]["mechanism"], "PLAIN");
        EXPECT_EQ(smtp.events("auth")[0]["tls"], true);
        // Recipients go in To, then Cc, then Bcc order, with the display name stripped from
        // "Parent Un".
        EXPECT_EQ(recipients(smtp), (std::vector<std::string>{"parent1@ac-test.fr", "parent2@ac-test.fr",
                                                               "adjoint@ac-test.fr", "inspection@ac-test.fr"}));
        const json data = smtp.events("data").at(0);
        EXPECT_EQ(data["structure"], "mixed(related(alternative(text/plain,text/html),image/png),application/pdf)");
        // The peer reports the data as 7-bit, although the subject holds non-ASCII characters.
        EXPECT_EQ(data["seven_bit"], true);
        // No Bcc header reaches the SMTP server.
        for (const auto& h : data["headers"]) EXPECT_NE(text::to_lower_ascii(h.get<std::string>()), "bcc");

        // The Sent copy, by contrast, is flagged \Seen, keeps the Bcc header and carries the same
        // Message-ID as the reply.
        const std::string copy = folder_headers(imap, user, "Sent");
        EXPECT_NE(copy.find("\\Seen"), std::string::npos) << copy;
        EXPECT_NE(copy.find("inspection@ac-test.fr"), std::string::npos) << copy;
        EXPECT_NE(text::to_lower_ascii(copy).find("\r\nbcc:"), std::string::npos) << copy;
        EXPECT_NE(copy.find(reply["message_id"].get<std::string>()), std::string::npos);
        EXPECT_EQ(run.err.find("Pl4nted"), std::string::npos);
        EXPECT_EQ(run.out.find("Pl4nted"), std::string::npos);
        // Even the written form of the options must not hold the password marker.
        EXPECT_EQ(written_form(options_of(mail(user))).dump().find("Pl4nted"), std::string::npos);
    }
}

class SmtpCopy : public ::testing::Test {
protected:
    // Members are built in declaration order: home first, then user, imap and smtp, which all use
    // home or user. Reordering the fields would break this constructor.
    SmtpCopy()
        : user(login_name()),
          imap(home.home() / "dovecot", {{user, kPassword, {{"Sent", {}}, {"Archives", {}}}}}),
          smtp(home.home() / "smtp", json{{"users", {{user, kPassword}}}}, "ssl") {
        home.env().set("VANTREL_TEST_CA", smtp.ca());
        // Every SmtpCopy test starts configured for both servers with implicit TLS.
        point_smtp(user, imap.port(), smtp.port(), "ssl");
    }

    TempHome home;
    std::string user;
    DovecotServer imap;
    SmtpServer smtp;
};

TEST_F(SmtpCopy, AnAcceptedMailWhoseImapLoginFailsIsStillSentAndBringsItsCopyBack) {
    // The SMTP server takes the password; the IMAP server does not.
    smtp.set_scenario(json{{"users", {{user, "Pl4nted-autre"}}}});
    auto j = mail(user);
    j["password"] = "Pl4nted-autre";
    const SendResult r = smtp_send_mail_blocking(options_of(j), std::nullopt);
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    ASSERT_TRUE(r.message_id);
    // The login failed before any APPEND, hence NotAttempted rather than Unknown.
    EXPECT_EQ(r.append_outcome, AppendOutcome::NotAttempted);
    ASSERT_TRUE(r.append_error);
    EXPECT_EQ(r.append_error->rfind("AUTH_FAILED: ", 0), 0u) << *r.append_error;
    EXPECT_FALSE(r.appended_to);
    // With no folder reached, archive_target stays empty, and the bytes come back in
    // archive_mime_base64 instead.
    EXPECT_FALSE(r.archive_target);
    // The send itself succeeded, so there is no error_kind.
    EXPECT_FALSE(r.error_kind);
    ASSERT_TRUE(r.archive_mime_base64);
    const auto archive = text::base64_decode(*r.archive_mime_base64);
    ASSERT_TRUE(archive);
    // The archive copy: the submitted bytes plus the Bcc header.
    EXPECT_NE(text::to_lower_ascii(*archive).find("\r\nbcc: inspection@ac-test.fr"), std::string::npos);
    EXPECT_NE(archive->find(*r.message_id), std::string::npos);
    EXPECT_EQ(smtp.events("data").size(), 1u);
}

TEST_F(SmtpCopy, TheNamedFolderFirstThenSentWhenItsAppendIsRefused) {
    auto j = mail(user);
    // The folder name is trimmed: "  Archives " is appended to "Archives".
    j["appendFolder"] = "  Archives ";
    SendResult r = smtp_send_mail_blocking(options_of(j), std::nullopt);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.appended_to, "Archives");
    EXPECT_EQ(r.append_outcome, AppendOutcome::Accepted);

    // A name Dovecot refuses: the copy falls back to Sent.
    j["appendFolder"] = "~Archives";
    r = smtp_send_mail_blocking(options_of(j), std::nullopt);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.appended_to, "Sent");
    EXPECT_EQ(r.append_outcome, AppendOutcome::Accepted);
    // After a successful fallback to Sent, neither an append error nor the archive bytes are
    // reported.
    EXPECT_FALSE(r.append_error);
    EXPECT_FALSE(r.archive_mime_base64);

    // Blanks only: straight to Sent.
    j["appendFolder"] = "   ";
    r = smtp_send_mail_blocking(options_of(j), std::nullopt);
    EXPECT_EQ(r.appended_to, "Sent");
}

TEST_F(SmtpCopy, AScopedCopyGoesToTheScopesSentFolder) {
    DovecotServer school(home.home() / "dovecot-ecole",
                         {{user, kPassword, {{"Sent", {}}, {"Ecole/Sent", {}}, {"Ecole/INBOX", {}}}}});
    // The account's IMAP side now points at the second Dovecot, which holds the scoped folders.
    point_smtp(user, school.port(), smtp.port(), "ssl");
    SendResult r = smtp_send_mail_blocking(options_of(mail(user)), json{{"role", "school"}, {"schoolRoot", "Ecole/"}}
                                                                        .get<imap_client::SentScope>());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.appended_to, "Ecole/Sent");
    EXPECT_NE(folder_headers(school, user, "Ecole/Sent").find("\\Seen"), std::string::npos);

    // "Autre/Sent" does not exist, so no append is attempted. The French error is reported, the
    // send stays ok, and the bytes come back.
    r = smtp_send_mail_blocking(options_of(mail(user)), json{{"role", "school"}, {"schoolRoot", "Autre/"}}
                                                             .get<imap_client::SentScope>());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.append_error, "Dossier Envoyés de la boîte école introuvable");
    EXPECT_EQ(r.append_outcome, AppendOutcome::NotAttempted);
    EXPECT_FALSE(r.archive_target);
    EXPECT_TRUE(r.archive_mime_base64);
}

// The IMAP server takes the literal, then the connection drops: the copy may exist, so no
// other folder is tried.
TEST(SmtpDirectSend, ACopyCutAfterItsLiteralIsUnknownAndNotFiledElsewhere) {
    using namespace test_support::script;
    TempHome home;
    const std::string user = "coupure@ac-test.fr";
    // The script answers three commands. The last one gets the continuation "+ go", then after 300
    // ms the connection closes with no tagged reply.
    ScriptedImapPeer imap(home.home() / "imap",
                          one({greeting(), expect(), send("+ OK\r\n"), literal_data(), ok(), expect(), ok(), expect(),
                               send("+ go\r\n"), {{"sleep_ms", 300}}, close_now()}));
    SmtpServer smtp(home.home() / "smtp", json{{"users", {{user, kPassword}}}}, "ssl");
    home.env().set("VANTREL_TEST_CA", smtp.ca());
    point_smtp(user, imap.port(), smtp.port(), "ssl");
    auto j = mail(user);
    j["appendFolder"] = "Archives";
    const SendResult r = smtp_send_mail_blocking(options_of(j), std::nullopt);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.append_outcome, AppendOutcome::Unknown);
    ASSERT_TRUE(r.append_error);
    // The append error names the command and the folder.
    EXPECT_EQ(r.append_error->rfind("APPEND Archives: ", 0), 0u) << *r.append_error;
    EXPECT_FALSE(r.archive_target);
    EXPECT_TRUE(r.archive_mime_base64);
    // A single connection shows that no second attempt, at Sent or elsewhere, was made.
    EXPECT_EQ(imap.connections(), 1u);
}

// ---- Failures ----------------------------------------------------------------------------

TEST(SmtpDirectSend, FailuresAreReportedWithTheirKindAndDiagnostic) {
    struct Case {
        std::string name;
        json scenario;
        std::string security;
        std::string cert;
        std::string to;
        std::string error;  // the start of `error`
        std::string kind;
        std::string cause;
        // Held as JSON, so null can stand for "no status code".
        json status;
    };
    TempHome home;
    const std::string user = "echecs@ac-test.fr";
    const json users{{user, kPassword}};
    // One byte over 64, so the long-recipient rule applies when RCPT is refused.
    const std::string long_local(65, 'p');
    // Rows with the peer in "plain" or "starttls" run the client in STARTTLS mode, since each
    // row's peer security other than "ssl" is configured as "starttls".
    const Case cases[] = {
        {"535", {{"users", users}, {"replies", {{"AUTH", "535 5.7.8 bad credentials"}}}}, "ssl", "good", "",
         "AUTH_FAILED: permanent error (535): 5.7.8 bad credentials", "auth", "smtp_response", 535},
        {"550", {{"users", users}, {"replies", {{"RCPT", "550 5.1.1 unknown user"}}}}, "ssl", "good", "",
         "SMTP send: permanent error (550): 5.1.1 unknown user", "permanent", "smtp_response", 550},
        {"451", {{"users", users}, {"replies", {{"MAIL", "451 4.3.0 later"}}}}, "starttls", "good", "",
         "SMTP send: transient error (451): 4.3.0 later", "transient", "smtp_response", 451},
        {"wrong name", {{"users", users}}, "ssl", "wrong-name", "", "SMTP send: Connection error: ", "connect", "tls",
         nullptr},
        {"foreign CA", {{"users", users}}, "starttls", "other-ca", "", "SMTP send: Connection error: ", "connect", "tls",
         nullptr},
        {"no STARTTLS", {{"users", users}}, "plain", "good", "",
         "SMTP send: internal client error: STARTTLS is not supported on this server", "client", "unknown", nullptr},
        {"CRAM-MD5 only", {{"users", users}, {"mechanisms", {"CRAM-MD5"}}}, "starttls", "good", "",
         "SMTP send: internal client error: No compatible authentication mechanism was found", "client", "unknown",
         nullptr},
        {"long local part", {{"users", users}, {"replies", {{"RCPT:" + long_local + "@ac-test.fr", "550 5.1.3 too long"}}}},
         "ssl", "good", long_local + "@ac-test.fr", "SMTP_LONG_RECIPIENT(550): permanent error (550): 5.1.3 too long",
         "permanent", "smtp_response", 550},
    };
    // One peer per security and certificate, reused across rows through set_scenario, as in the
    // client tests.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<SmtpServer>> peers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& peer = peers[{c.security, c.cert}];
        if (!peer)
            peer = std::make_unique<SmtpServer>(home.home() / ("smtp-" + c.security + "-" + c.cert), c.scenario,
                                                c.security, c.cert);
        peer->set_scenario(c.scenario);
        // The trusted CA follows whichever peer this row uses.
        home.env().set("VANTREL_TEST_CA", peer->ca());
        point_smtp(user, 1, peer->port(), c.security == "ssl" ? "ssl" : "starttls");
        auto j = mail(user);
        if (!c.to.empty()) j["to"] = c.to;
        const SendResult r = smtp_send_mail_blocking(options_of(j), std::nullopt);
        // The reply is read back through to_json and text, as a caller would receive it.
        const json reply = json::parse(to_json(r).dump());
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << reply["error"];
        EXPECT_EQ(reply["error_kind"], c.kind);
        const json& d = reply.at("smtp_diagnostic");
        EXPECT_EQ(d["phase"], "smtp_send");
        EXPECT_EQ(d["cause"], c.cause);
        EXPECT_EQ(d["port"], peer->port());
        EXPECT_EQ(d["security"], c.security == "ssl" ? "ssl" : "starttls");
        EXPECT_EQ(d["status_code"], c.status);
        // status_code must be present even when it is null.
        EXPECT_TRUE(d.contains("status_code"));
        EXPECT_EQ(d["engine_version"], "2.0.0");
        // A failed send reports neither a Message-ID nor a folder.
        EXPECT_FALSE(reply.contains("message_id"));
        EXPECT_FALSE(reply.contains("appended_to"));
        EXPECT_EQ(reply.dump().find("Pl4nted"), std::string::npos);
    }
}

TEST(SmtpDirectSend, AClosedPortAndUnbuildableTlsSettingsNeverReachAServer) {
    TempHome home;
    const std::string user = "ferme@ac-test.fr";
    int port = 0;
    std::string ca;
    {
        // The peer lives only in this block, so its port is closed by the time of the send.
        SmtpServer gone(home.home() / "smtp", json::object(), "ssl");
        port = gone.port();
        ca = gone.ca();
    }
    home.env().set("VANTREL_TEST_CA", ca);
    point_smtp(user, 1, port, "ssl");
    SendResult r = smtp_send_mail_blocking(options_of(mail(user)), std::nullopt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_kind, "connect");
    ASSERT_TRUE(r.smtp_diagnostic);
    EXPECT_EQ(r.smtp_diagnostic->cause, "connection_refused");
    EXPECT_EQ(r.smtp_diagnostic->status_code, std::nullopt);
    // A missing status code is serialised as JSON null.
    EXPECT_EQ(json::parse(to_json(r).dump())["smtp_diagnostic"]["status_code"], nullptr);

    // A CA path that does not exist makes building the transport fail. The result has phase
    // "transport_build", kind "tls" and the "SMTP relay: " prefix.
    home.env().set("VANTREL_TEST_CA", (home.home() / "missing-ca.pem").string());
    r = smtp_send_mail_blocking(options_of(mail(user)), std::nullopt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_kind, "tls");
    EXPECT_EQ(r.error->rfind("SMTP relay: tls error: ", 0), 0u) << *r.error;
    ASSERT_TRUE(r.smtp_diagnostic);
    EXPECT_EQ(r.smtp_diagnostic->phase, "transport_build");
    EXPECT_EQ(r.smtp_diagnostic->cause, "tls");
}

// Header values are the builder's: a line break in References cannot add a recipient.
TEST(SmtpDirectSend, ALineBreakInReferencesAddsNoRecipient) {
    TempHome home;
    const std::string user = "injection@ac-test.fr";
    SmtpServer smtp(home.home() / "smtp", json{{"users", {{user, kPassword}}}}, "ssl");
    home.env().set("VANTREL_TEST_CA", smtp.ca());
    point_smtp(user, 1, smtp.port(), "ssl");
    auto j = mail(user);
    // Bcc is emptied, so any recipient beyond To and Cc would be visible.
    j["bcc"] = "";
    // Both reference headers carry CR LF followed by a Bcc line.
    j["references"] = "<a@ac-test.fr>\r\nBcc: x@y.fr";
    j["inReplyTo"] = "<a@ac-test.fr>\r\nBcc: x@y.fr";
    const SendResult r = smtp_send_mail_blocking(options_of(j), std::nullopt);
    // Refused by the builder, or sent with the line break neutralised: never a new recipient.
    for (const auto& to : recipients(smtp)) EXPECT_NE(to, "x@y.fr");
    if (r.ok) {
        // If the mail went out, the recipients are exactly the To and Cc addresses.
        EXPECT_EQ(recipients(smtp),
                  (std::vector<std::string>{"parent1@ac-test.fr", "parent2@ac-test.fr", "adjoint@ac-test.fr"}));
        EXPECT_EQ(text::to_lower_ascii(smtp.data()).find("\nbcc:"), std::string::npos);
    } else {
        // If it was refused, the refusal came before any connection.
        EXPECT_EQ(r.error_kind, "client") << r.error.value_or("");
        EXPECT_TRUE(smtp.events("connect").empty());
    }
}

// ---- Through the command rows ------------------------------------------------------------

TEST(SmtpDirectSend, WhatCannotBeSentReachesNeitherTheCredentialStoreNorTheNetwork) {
    TempHome home;
    const std::string user = "refus@ac-test.fr";
    SmtpServer smtp(home.home() / "smtp", json{{"users", {{user, kPassword}}}}, "ssl");
    home.env().set("VANTREL_TEST_CA", smtp.ca());
    auto cc_null = mail(user);
    // A null cc fails deserialising the command arguments. That line answers with a top-level
    // error instead of a value.
    cc_null["cc"] = nullptr;
    auto bad_file = mail(user);
    bad_file["password"] = "";  // nothing stored either: a lookup would answer "Mot de passe absent"
    // Invalid base64 gives a client error naming the file. Since the password is empty and nothing
    // is stored, this error rather than the missing-password one shows the attachments are checked
    // first.
    bad_file["attachments"][1]["content_base64"] = "pas du base64";
    auto nobody = mail(user);
    // With no recipient at all, the answer is "Aucun destinataire" with kind "recipients".
    nobody["to"] = "";
    nobody["cc"] = "";
    nobody["bcc"] = "";
    const auto run = harness({"set_account_config", config_command(user, 1, smtp.port(), "ssl").dump(),
                              "smtp_send_mail", json{{"opts", cc_null}}.dump(),
                              "smtp_send_mail", json{{"opts", bad_file}}.dump(),
                              "smtp_send_mail", json{{"opts", nobody}}.dump(),
                              "smtp_send_mail", json{{"opts", {{"scoped", {{"message", mail(user)}}}}}}.dump()});
    ASSERT_EQ(run.lines.size(), 5u) << run.err;
    EXPECT_EQ(run.lines[1]["ok"], false);
    EXPECT_EQ(run.lines[1]["error"].get<std::string>().rfind("invalid args `opts` for command `smtp_send_mail`", 0), 0u)
        << run.lines[1];
    const json& built = run.lines[2]["value"];
    EXPECT_EQ(built["ok"], false);
    EXPECT_EQ(built["error_kind"], "client");
    EXPECT_NE(built["error"].get<std::string>().find("autorisation.pdf"), std::string::npos) << built;
    EXPECT_EQ(run.lines[3]["value"], (json{{"ok", false}, {"error", "Aucun destinataire"}, {"error_kind", "recipients"}}));
    EXPECT_EQ(run.lines[4]["ok"], false);
    EXPECT_NE(run.lines[4]["error"].get<std::string>().find("data did not match any variant of untagged enum SendMailRequest"),
              std::string::npos);
    // None of the four requests opened a connection.
    EXPECT_TRUE(smtp.events("connect").empty());
    EXPECT_EQ(run.out.find("Pl4nted"), std::string::npos);
    EXPECT_EQ(run.err.find("Pl4nted"), std::string::npos);
}

TEST(SmtpDirectSend, AMissingStoredPasswordIsAClientFailureBeforeAnyTraffic) {
    TempHome home;
    const std::string user = "sansmdp@ac-test.fr";
    SmtpServer smtp(home.home() / "smtp", json::object(), "ssl");
    home.env().set("VANTREL_TEST_CA", smtp.ca());
    auto j = mail(user);
    // An empty password with nothing stored fails as a client error before any traffic.
    j["password"] = "";
    const auto run = harness({"set_account_config", config_command(user, 1, smtp.port(), "ssl").dump(),
                              "smtp_send_mail", json{{"opts", j}}.dump()});
    ASSERT_EQ(run.lines.size(), 2u) << run.err;
    EXPECT_EQ(run.lines[1]["value"],
              (json{{"ok", false},
                    {"error", "Mot de passe absent pour " + user + " — reconfigurez-le dans Préférences"},
                    {"error_kind", "client"}}));
    EXPECT_TRUE(smtp.events("connect").empty());
}

// ---- Connection test ---------------------------------------------------------------------

TEST(SmtpConnectionTest, AllowListSecurityPortAndNoop) {
    TempHome home;
    const std::string user = "test-connexion@ac-test.fr";
    SmtpServer smtp(home.home() / "smtp", json{{"users", {{user, kPassword}}}}, "ssl");
    home.env().set("VANTREL_TEST_CA", smtp.ca());
    // Configured: STARTTLS on the peer's port; the options say " SSL ", and port 0 keeps the
    // configured one.
    const json base{{"email", user}, {"password", kPassword}};
    // No password given nor stored: a lookup before the host check would say so instead.
    json outside = base;
    // The empty password and the outside host are combined: the host refusal wins, showing that
    // the host is checked before the password lookup.
    outside["password"] = "";
    outside["smtpHost"] = "smtp.example.org";
    json ssl = base;
    // " SSL " is trimmed and case-folded to implicit TLS. Port 0 keeps the configured port, so the
    // test reaches the implicit-TLS peer although the configuration says STARTTLS.
    ssl["smtpSecurity"] = " SSL ";
    ssl["smtpPort"] = 0;
    const auto first = harness({"set_account_config", config_command(user, 1, smtp.port(), "starttls").dump(),
                                "smtp_test_connection", json{{"opts", outside}}.dump(),
                                "smtp_test_connection", json{{"opts", ssl}}.dump()});
    ASSERT_EQ(first.lines.size(), 3u) << first.err;
    const json& refused = first.lines[1]["value"];
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error_kind"], "client");
    EXPECT_EQ(refused["error"].get<std::string>().rfind(
                  "Serveur de envoi refusé : « smtp.example.org » n'est pas un serveur de messagerie académique. Attendu : ",
                  0),
              0u)
        << refused;
    EXPECT_TRUE(text::ends_with(refused["error"].get<std::string>(), ". Corrigez-le dans les paramètres avancés."));
    EXPECT_EQ(first.lines[2]["value"], (json{{"ok", true}}));
    EXPECT_EQ(smtp.events("noop").size(), 1u);
    // The single connect is the " SSL " request's; the refused host made none.
    EXPECT_EQ(smtp.events("connect").size(), 1u);  // none for the refused host

    // From here the peer refuses NOOP with 500.
    smtp.set_scenario(json{{"users", {{user, kPassword}}}, {"replies", {{"NOOP", "500 5.5.2 no"}}}});
    json wrong = ssl;
    wrong["password"] = "Pl4nted-faux";
    // The configuration is rewritten to "ssl". base then reaches NOOP, and the command turns its
    // refusal into a client error, unlike test_connection, which only reports noop_ok false.
    const auto second = harness({"set_account_config", config_command(user, 1, smtp.port(), "ssl").dump(),
                                 "smtp_test_connection", json{{"opts", base}}.dump(),
                                 "smtp_test_connection", json{{"opts", wrong}}.dump()});
    ASSERT_EQ(second.lines.size(), 3u) << second.err;
    EXPECT_EQ(second.lines[1]["value"],
              (json{{"ok", false}, {"error", "Le serveur SMTP a refusé le NOOP de test"}, {"error_kind", "client"}}));
    // The wrong password is refused at AUTH and classed "auth".
    EXPECT_EQ(second.lines[2]["value"]["error_kind"], "auth");
    EXPECT_EQ(second.lines[2]["value"]["error"].get<std::string>().rfind("AUTH_FAILED: permanent error (535)", 0), 0u);
    EXPECT_EQ(second.out.find("Pl4nted"), std::string::npos);
    EXPECT_EQ(second.err.find("Pl4nted"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::smtp_client
