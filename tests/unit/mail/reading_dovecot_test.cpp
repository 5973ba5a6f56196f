// The reading commands against a real Dovecot: envelopes (through the command harness for the
// JSON as the interface reads it), whole and part-wise bodies, the \Seen flag left alone, and
// the memory a large message costs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "imap/client.hpp"
#include "mail/imap_client/body.hpp"
#include "mail/imap_client/body_light.hpp"
#include "mail/imap_client/envelopes.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

#ifndef VANTREL_TEST_CMD
#error "VANTREL_TEST_CMD must name build/test/vantrel-cmd"
#endif

namespace vantrel::imap_client {
namespace {

using nlohmann::json;
using test_support::DovecotServer;
using test_support::TempHome;

// The planted password serves both the server account and every login in these tests.
const char* kPassword = test_support::kPlantedMailPassword;

// The test's own name makes each test's account distinct; the whole address is lowercased.
std::string login_name() {
    return text::to_lower_ascii(std::string("lire-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                "@ac-test.fr");
}

// Fills `decoded` bytes with a fixed pattern, encodes them and cuts the base64 into lines of 76
// characters ending in CRLF; each full line holds 57 decoded bytes in 78 octets, which is where
// the 57/78 ratio in the size estimates comes from.
std::string base64_lines(size_t decoded) {
    std::string bytes(decoded, '\0');
    for (size_t i = 0; i < decoded; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string b64 = text::base64_encode(bytes);
    std::string out;
    for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
}

// A 2 KB text and a PDF of `pdf_bytes` (base64).
std::string with_pdf(size_t pdf_bytes) {
    // The text part is 2000 'a' characters, which the light fetch must bring back exactly.
    return "From: Inspection <ien@ac-test.fr>\r\nTo: ecole@ac-test.fr\r\nSubject: Rapport\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n--sep\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           std::string(2000, 'a') + "\r\n--sep\r\nContent-Type: application/pdf; name=\"rapport.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"rapport.pdf\"\r\n\r\n" +
           base64_lines(pdf_bytes) + "--sep--\r\n";
}

// Part 1 is a multipart/alternative holding a text (1.1) and an HTML (1.2) that references the
// image by cid; part 2 is that image, 100,000 decoded bytes, with Content-ID <plan@ecole>.
const std::string kNested =
    "From: a@example.org\r\nSubject: Conseil\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"out\"\r\n\r\n"
    "--out\r\nContent-Type: multipart/alternative; boundary=\"in\"\r\n\r\n--in\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    "Ordre du jour\r\n--in\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Ordre du <b>jour</b> <img src=\"cid:plan@ecole\"></p>\r\n"
    "--in--\r\n--out\r\nContent-Type: image/png\r\nContent-ID: <plan@ecole>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
    base64_lines(100'000) + "--out--\r\n";

class DovecotReading : public ::testing::Test {
protected:
    // Members are built in declaration order (home, user, server), so home and user exist when
    // server uses them; reordering the fields at the end of the class would break this. The user
    // gets an extra folder "Archives".
    DovecotReading()
        : user(login_name()), server(home.home() / "dovecot", {{user, kPassword, {{"Archives", {}}}}}) {
        // The client reads the server's CA from this variable, and point_login_at directs this
        // user's login to the server's port.
        home.env().set("VANTREL_TEST_CA", server.ca());
        test_support::point_login_at(user, server.port());
    }
    // Opens a new logged-in session on each call; the helpers below do not share one.
    imap::Session session() { return test_support::open_session(server.port(), server.ca(), user, kPassword); }
    // APPENDs and answers the UID the message got.
    uint32_t append(const std::string& folder, const std::string& raw, std::vector<imap::Flag> flags = {},
                    std::optional<std::string> internal = std::nullopt) {
        // After the APPEND the folder is selected and searched, and the highest UID is answered as
        // the new message's; 0 if the search fails or finds nothing.
        imap::Session s = session();
        std::optional<imap::DateTime> date;
        if (internal) date = imap::parse_internal_date(*internal);
        auto r = s.append_internal(folder, raw, flags, date, false);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        auto found = s.select(folder);
        EXPECT_TRUE(found);
        auto all = s.uid_search("ALL");
        return all && !all.value().empty() ? *all.value().rbegin() : 0;
    }
    uint32_t uidvalidity(const std::string& folder) {
        imap::Session s = session();
        // value() throws if SELECT fails; a server that gives no UIDVALIDITY yields 0.
        return s.select(folder).value().uid_validity.value_or(0);
    }
    bool seen(const std::string& folder, uint32_t uid) {
        imap::Session s = session();
        (void)s.select(folder);
        // Only the system flag \Seen counts, not a keyword spelled Seen.
        auto f = s.uid_fetch(std::to_string(uid), "(FLAGS)");
        for (const auto& flag : f.value().value().at(0).flags)
            if (flag.kind == imap::Flag::Kind::Seen) return true;
        return false;
    }
    body::FetchBodyOptions opts(uint32_t uid, const std::string& folder = "INBOX") const {
        return {user, kPassword, folder, uid, std::nullopt};
    }
    // The subprocess first configures the account, then runs each pair of command name and JSON
    // arguments; each stdout line is one JSON answer, so lines[0] answers the configuration and
    // the later entries answer the steps in order.
    std::vector<nlohmann::ordered_json> harness(const std::vector<std::string>& steps) {
        std::vector<std::string> args{"set_account_config",
                                      json{{"opts", {{"imapHost", "localhost"}, {"imapPort", server.port()},
                                                     {"smtpHost", "localhost"}, {"emailDomain", "ac-test.fr"},
                                                     {"login", user}}}}
                                          .dump()};
        args.insert(args.end(), steps.begin(), steps.end());
        // The run is bounded at 120 seconds.
        auto outcome = subprocess::run(VANTREL_TEST_CMD, args, std::chrono::seconds(120));
        std::vector<nlohmann::ordered_json> lines;
        std::istringstream out(outcome.out);
        for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::ordered_json::parse(line));
        return lines;
    }

    TempHome home;
    std::string user;
    DovecotServer server;
};

TEST_F(DovecotReading, EnvelopesThroughTheHarness) {
    // The Date one minute after INTERNALDATE; decoded subject and names; \Seen and \Flagged.
    append("INBOX",
           "From: =?UTF-8?Q?Mme_Mart=C3=AFn?= <martin@example.org>, autre@example.org\r\n"
           "To: Jean Petit <jean@example.org>, bare@example.org\r\nCc: Parents:;\r\n"
           "Subject: =?UTF-8?Q?Sortie_=C3=A0_la_ferme?=\r\nDate: Tue, 05 Mar 2024 09:16:00 +0100\r\n"
           "Message-ID: <sortie@example.org>\r\nList-Unsubscribe: <mailto:quit@example.org>,\r\n <https://example.org/q>\r\n"
           "\r\ncorps\r\n",
           {imap::Flag::from("\\Seen"), imap::Flag::from("\\Flagged")}, "05-Mar-2024 09:15:00 +0100");
    // An earlier Date with an offset, and a keyword that only looks like \Seen.
    append("INBOX", "From: b@example.org\r\nSubject: Cantine\r\nDate: Mon, 04 Mar 2024 10:00:00 +0100\r\n\r\nx\r\n",
           {imap::Flag::make_custom("Seen")}, "05-Mar-2024 12:00:00 +0000");
    // This message has neither Message-ID nor Date.
    append("Archives", "From: c@example.org\r\nSubject: Ancien\r\n\r\ny\r\n", {}, "06-Mar-2024 08:00:00 +0000");
    const uint32_t inbox_validity = uidvalidity("INBOX");

    // The second call passes its options as a positional array, with a month of 13.
    const auto lines = harness({"imap_fetch_envelopes",
                                json{{"opts", {{"email", user}, {"password", kPassword}, {"folders", {"INBOX", "Archives"}},
                                               {"sinceYmd", "2024-03-01"}}}}.dump(),
                                "imap_fetch_envelopes",
                                json{{"opts", json::array({user, kPassword, {"INBOX", "Archives"}, "2024-13-01", nullptr})}}.dump()});
    // Three answers: the configuration plus the two calls.
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_TRUE(lines[1].at("ok")) << lines[1].dump();
    const auto& clean = lines[1].at("value");
    std::vector<std::string> keys;
    for (auto it = clean.begin(); it != clean.end(); ++it) keys.push_back(it.key());
    // ordered_json keeps key order, so this also checks that a clean call writes no failure keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "mails"}));  // a clean call writes only these
    ASSERT_EQ(clean.at("mails").size(), 3u);
    const auto& first = clean.at("mails")[0];
    // received_at is INTERNALDATE 09:15 +0100, i.e. 08:15Z; the Date, 08:16Z, is later, so it also
    // appears as sender_date_after_receipt. Only the first From address is kept, the empty group
    // Cc gives "[]", the folded List-Unsubscribe is joined with ", ", and size_bytes is copied
    // from the answer because the server decides it.
    EXPECT_EQ(first.dump(),
              nlohmann::ordered_json::parse(R"({"uid":1,"uidvalidity":)" + std::to_string(inbox_validity) +
                          R"(,"message_id":"sortie@example.org","folder":"INBOX","from_name":"Mme Martïn",)"
                          R"("from_email":"martin@example.org","to_json":"[\"Jean Petit <jean@example.org>\",\"bare@example.org\"]",)"
                          R"("cc_json":"[]","subject":"Sortie à la ferme","received_at":"2024-03-05T08:15:00Z",)"
                          R"("sender_date_after_receipt":"2024-03-05T08:16:00Z","body_text":null,"body_html":null,)"
                          R"("headers_json":"{\"List-Unsubscribe\":\"<mailto:quit@example.org>, <https://example.org/q>\"}",)"
                          R"("is_unread":false,"flagged":true,"size_bytes":)" +
                          std::to_string(first.at("size_bytes").get<int>()) + "}")
                  .dump());
    const auto& second = clean.at("mails")[1];
    // Here the Date (04-Mar 09:00Z) is earlier than INTERNALDATE (05-Mar 12:00Z) and becomes
    // received_at, and no sender_date_after_receipt is written: received_at is the earlier of the
    // two.
    EXPECT_EQ(second.at("received_at"), "2024-03-04T09:00:00Z");
    EXPECT_FALSE(second.contains("sender_date_after_receipt"));
    // The custom keyword Seen does not mark the message read.
    EXPECT_EQ(second.at("is_unread"), true);
    EXPECT_EQ(second.at("flagged"), false);
    // The Archives message comes last, and its missing Message-ID gives null.
    EXPECT_EQ(clean.at("mails")[2].at("folder"), "Archives");
    EXPECT_EQ(clean.at("mails")[2].at("message_id"), nullptr);

    // A month of 13: every folder fails with phase and kind "input", the call stays ok.
    ASSERT_TRUE(lines[2].at("ok")) << lines[2].dump();
    // Bad input is recorded per folder, so the call itself stays ok with no mails.
    EXPECT_EQ(lines[2].at("value").dump(),
              R"({"ok":true,"mails":[],"failed_folders":["INBOX","Archives"],"folder_failures":[)"
              R"({"folder":"INBOX","phase":"input","kind":"input"},{"folder":"Archives","phase":"input","kind":"input"}]})");
}

TEST_F(DovecotReading, FromAUidAndWindowsAgainstTheUidValidity) {
    const uint32_t a = append("INBOX", "Subject: un\r\n\r\n1\r\n");
    const uint32_t b = append("INBOX", "Subject: deux\r\n\r\n2\r\n");
    const uint32_t validity = uidvalidity("INBOX");

    // UID b+10 lies above every message; although the server answers with its last message, the
    // command keeps only UIDs from the one asked.
    auto above = envelopes::imap_fetch_envelopes_uid_from_blocking({user, kPassword, "INBOX", b + 10});
    ASSERT_TRUE(above.ok) << above.error.value_or("");
    EXPECT_TRUE(above.mails.empty());  // although the server answers with its last message
    auto from_b = envelopes::imap_fetch_envelopes_uid_from_blocking({user, kPassword, "INBOX", b});
    ASSERT_EQ(from_b.mails.size(), 1u);
    EXPECT_EQ(from_b.mails[0].subject, "deux");
    // Twenty characters, the length of a form like 2024-03-05T08:15:00Z.
    EXPECT_EQ(from_b.mails[0].received_at.size(), 20u);
    auto missing = envelopes::imap_fetch_envelopes_uid_from_blocking({user, kPassword, "Nulle part", 1});
    EXPECT_FALSE(missing.ok);
    // An unknown folder fails the whole call with the SELECT error text.
    EXPECT_EQ(missing.error.value_or("").rfind("SELECT Nulle part: No Response: ", 0), 0u) << missing.error.value_or("");

    // From 0 to b with the right UIDVALIDITY: both messages come back in ascending UID order, each
    // tagged with the validity.
    auto window = envelopes::imap_fetch_envelopes_uid_window_blocking({user, kPassword, "INBOX", 0, b, validity});
    ASSERT_TRUE(window.ok) << window.error.value_or("");
    ASSERT_EQ(window.mails.size(), 2u);
    EXPECT_EQ(window.mails[0].uid, a);
    EXPECT_EQ(window.mails[0].uidvalidity, validity);
    // A UIDVALIDITY of 0 skips the check and leaves the mails' field at 0.
    auto unchecked = envelopes::imap_fetch_envelopes_uid_window_blocking({user, kPassword, "INBOX", a, a, 0});
    ASSERT_EQ(unchecked.mails.size(), 1u);
    EXPECT_EQ(unchecked.mails[0].uidvalidity, 0u);

    // A wrong validity fails the call with a STALE_UIDVALIDITY text naming both values but records
    // no folder failure, unlike the unknown folder below, which gets phase select and kind no.
    auto stale = envelopes::imap_fetch_envelopes_uid_window_blocking({user, kPassword, "INBOX", 1, b, validity + 1});
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.error, text::fill("STALE_UIDVALIDITY: attendu {}, serveur {} sur INBOX",
                                      {std::to_string(validity + 1), std::to_string(validity)}));
    EXPECT_TRUE(stale.folder_failures.empty());
    auto no_folder = envelopes::imap_fetch_envelopes_uid_window_blocking({user, kPassword, "Nulle part", 1, 5, 0});
    EXPECT_FALSE(no_folder.ok);
    ASSERT_EQ(no_folder.folder_failures.size(), 1u);
    EXPECT_EQ(no_folder.folder_failures[0].phase, "select");
    EXPECT_EQ(no_folder.folder_failures[0].kind, "no");
}

TEST_F(DovecotReading, WholeAndPartWiseBodiesLeaveSeenAlone) {
    // 2,200,000 bytes make 38,596 full lines of 78 octets plus a short one, about 3.01 million
    // octets.
    const uint32_t big = append("INBOX", with_pdf(2'200'000));  // about 3 MB once in base64
    const uint32_t small = append("INBOX", with_pdf(30'000));   // about 40 KB
    const uint32_t nested = append("INBOX", kNested);

    // The light fetch leaves the large PDF on the server and announces it as pending, with no
    // content.
    auto light = body_light::imap_fetch_body_light_blocking(opts(big));
    ASSERT_TRUE(light.ok) << light.error.value_or("");
    EXPECT_EQ(light.body_text, std::string(2000, 'a'));
    ASSERT_EQ(light.attachments.size(), 1u);
    const auto& pending = light.attachments[0];
    EXPECT_EQ(pending.filename, "rapport.pdf");
    EXPECT_TRUE(pending.pending);
    EXPECT_TRUE(pending.content_base64.empty());
    uint32_t octets = 0;
    {
        imap::Session s = session();
        (void)s.select("INBOX");
        auto f = s.uid_fetch(std::to_string(big), "(BODYSTRUCTURE)");
        // The part's encoded size as the server reports it in BODYSTRUCTURE, which is the basis of
        // the estimate.
        octets = f.value().value().at(0).bodystructure()->parts.at(1).octets;
    }
    EXPECT_GT(octets, 2'900'000u);
    // The decoded size is estimated as 57 bytes per 78-octet line, so about 3.01 million octets
    // give about 2.2 million bytes.
    EXPECT_EQ(pending.size_bytes, uint64_t{octets} * 57 / 78);
    EXPECT_EQ(body::to_json(pending).at("pending"), true);

    auto whole_small = body_light::imap_fetch_body_light_blocking(opts(small));
    ASSERT_TRUE(whole_small.ok) << whole_small.error.value_or("");
    ASSERT_EQ(whole_small.attachments.size(), 1u);
    // The 40 KB part is fetched in the same pass, and its size is the exact 30,000 decoded bytes.
    EXPECT_FALSE(whole_small.attachments[0].pending);
    EXPECT_EQ(whole_small.attachments[0].size_bytes, 30'000u);

    auto nested_light = body_light::imap_fetch_body_light_blocking(opts(nested));
    ASSERT_TRUE(nested_light.ok) << nested_light.error.value_or("");
    EXPECT_EQ(nested_light.body_text, "Ordre du jour");
    ASSERT_EQ(nested_light.attachments.size(), 1u);
    EXPECT_TRUE(nested_light.attachments[0].pending);
    // The image stays pending but is still marked inline, because the HTML names its cid.
    EXPECT_TRUE(nested_light.attachments[0].is_inline);  // referenced as cid: while still pending
    EXPECT_EQ(nested_light.attachments[0].content_id, "plan@ecole");
    {
        imap::Session s = session();
        (void)s.select("INBOX");
        auto f = s.uid_fetch(std::to_string(nested), "(BODYSTRUCTURE)");
        // The plan asks for the MIME headers of every part and for the bodies of the two text
        // parts, but for the image 2 only its MIME header.
        auto plan = body_light::plan_from_structure(*f.value().value().at(0).bodystructure(), {});
        ASSERT_TRUE(plan);
        EXPECT_EQ(body_light::fetch_query(*plan),
                  (std::vector<std::string>{"BODY.PEEK[1.MIME]", "BODY.PEEK[1.1.MIME]", "BODY.PEEK[1.1]",
                                            "BODY.PEEK[1.2.MIME]", "BODY.PEEK[1.2]", "BODY.PEEK[2.MIME]"}));
    }

    // The whole fetch decodes the image, so its size is exactly 100,000.
    auto whole = body::imap_fetch_body_blocking(opts(nested));
    ASSERT_TRUE(whole.ok) << whole.error.value_or("");
    ASSERT_EQ(whole.attachments.size(), 1u);
    EXPECT_TRUE(whole.attachments[0].is_inline);
    EXPECT_EQ(whole.attachments[0].size_bytes, 100'000u);

    // A UID that does not exist gives the same message from both fetches.
    EXPECT_EQ(body::imap_fetch_body_blocking(opts(9999)).error, "Mail non trouvé");
    EXPECT_EQ(body_light::imap_fetch_body_light_blocking(opts(9999)).error, "Mail non trouvé");
    // Every fetch above used BODY.PEEK, so none of the three messages got \Seen.
    for (uint32_t uid : {big, small, nested}) EXPECT_FALSE(seen("INBOX", uid)) << uid;
}

// Peak resident memory of this process since the last reset, in bytes.
size_t peak_rss() {
    // VmHWM is given in kB, hence the factor 1024; the result is 0 when the line is missing.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

TEST_F(DovecotReading, AFortyMegabyteMessageIsHeldOnce) {
    // Two attachments of 14 MB each: about 40 MB once in base64.
    std::string raw = "From: a@example.org\r\nSubject: Scans\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"s\"\r\n\r\n--s\r\nContent-Type: text/plain\r\n\r\nScans\r\n";
    // Each part is 14,500,000 bytes, i.e. 254,386 lines of 78 octets, about 19.8 MB; two of them
    // bring the message past 39 MB.
    for (const char* name : {"scan1.pdf", "scan2.pdf"})
        raw += "--s\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"" + std::string(name) + "\"\r\n\r\n" + base64_lines(14'500'000);
    raw += "--s--\r\n";
    const size_t size = raw.size();
    ASSERT_GT(size, 39'000'000u);
    const uint32_t uid = append("INBOX", raw);
    // The test's own copy is freed before the peak is reset, so the new baseline does not include
    // it.
    raw = std::string();
    raw.shrink_to_fit();

    // On Linux, writing 5 to clear_refs resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    auto r = body::imap_fetch_body_blocking(opts(uid));
    const size_t peak = peak_rss();
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    ASSERT_EQ(r.attachments.size(), 2u);
    EXPECT_EQ(r.attachments[1].size_bytes, 14'500'000u);
    // For about 39.7 MB the bound is about 238 MB, and it covers the whole test process, not only
    // the fetch.
    EXPECT_LT(peak, 6 * size) << "peak " << peak << " for a message of " << size;
}

}  // namespace
}  // namespace vantrel::imap_client
