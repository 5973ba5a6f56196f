// The quarantine fetch against the HTTPS test server: the URL rule, the error line of each
// phase, the redirect policy, the time-out, and the body decoded by its charset.
#include <gtest/gtest.h>

#include <regex>

#include "support/command_call.hpp"
#include "support/service_peers.hpp"
#include "util/text.hpp"
#include "vantrel_http/quarantine_http.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;

namespace {

Result<json> fetch(const std::string& url) { return invoke_command("quarantine_http_get", {{"url", url}}); }

// The line's phase, kind, status and elapsed; empty when the text is not such a line.
std::vector<std::string> line_of(const Result<json>& r) {
    static const std::regex shape(
        R"(^QUARANTINE_HTTP_ERROR\|(url|client|request|body|response)\|([a-z-]+)\|(\d{1,3})\|(\d{1,8})\|2\.0\.0$)");
    std::smatch m;
    if (r.ok() || !std::regex_match(r.error(), m, shape)) return {};
    return {m[1], m[2], m[3], m[4]};
}

std::vector<std::string> head_of(const Result<json>& r) {
    auto fields = line_of(r);
    if (fields.size() == 4) fields.pop_back();
    return fields;
}

using Fields = std::vector<std::string>;

}  // namespace

TEST(Quarantine, OnlyTheQuarantineHostOverHttps) {
    ServicePeers peers(json::array({{{"path", "/detail"}, {"body", "aperçu"}}}));
    const std::string host = quarantine_host();
    for (const std::string url :
         {"http://" + host + "/detail", "https://" + host + ":8443/detail", "https://agent@" + host + "/detail",
          "https://:mdp@" + host + "/detail", "https://" + host + "./detail", "https://mail." + host + "/detail",
          ServicePeers::product("/detail"), std::string("pas une adresse"), std::string("")}) {
        auto r = fetch(url);
        EXPECT_EQ(head_of(r), (Fields{"url", "invalid-url", "0"})) << url << " → " << (r.ok() ? "ok" : r.error());
    }
    EXPECT_TRUE(peers.requests().empty());
    std::string upper = host;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string url : {"https://" + host + ":443/detail", "https://" + upper + "/detail"}) {
        auto r = fetch(url);
        ASSERT_TRUE(r.ok()) << url << " " << r.error();
        EXPECT_EQ(r.value(), "aperçu");
    }
    // No User-Agent and no header of its own.
    EXPECT_EQ(peers.requests().back()["headers"].count("User-Agent"), 0u) << peers.requests().back();
}

TEST(Quarantine, StatusesRedirectsAndTimeOuts) {
    ServicePeers peers(json::array({
        {{"path", "/absent"}, {"status", 404}, {"body", "rien"}},
        {{"path", "/vide"}, {"status", 204}},
        {{"path", "/panne"}, {"status", 503}, {"body", "x"}, {"stall_ms", 5000}},
        {{"path", "/r1"}, {"redirect", "/r2"}},
        {{"path", "/r2"}, {"redirect", ServicePeers::quarantine("/fin")}},
        {{"path", "/r0"}, {"redirect", "/r1"}},
        {{"path", "/fin"}, {"body", "libéré"}},
        {{"path", "/fuite"}, {"redirect", ServicePeers::product("/fin")}},
        {{"path", "/muet"}, {"delay_ms", 6000}},
        {{"path", "/lent"}, {"body", std::string(100, 'x')}, {"stall_ms", 6000}},
    }));
    EXPECT_EQ(head_of(fetch(ServicePeers::quarantine("/absent"))), (Fields{"response", "http", "404"}));
    auto empty = fetch(ServicePeers::quarantine("/vide"));
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value(), "");
    // The status is judged only once the body is in: a body that stalls is a body error.
    EXPECT_EQ(head_of(fetch(ServicePeers::quarantine("/panne"))), (Fields{"body", "timeout", "0"}));

    auto two = fetch(ServicePeers::quarantine("/r1"));
    ASSERT_TRUE(two.ok()) << two.error();
    EXPECT_EQ(two.value(), "libéré");
    EXPECT_EQ(head_of(fetch(ServicePeers::quarantine("/r0"))), (Fields{"request", "redirect", "0"}));
    EXPECT_EQ(head_of(fetch(ServicePeers::quarantine("/fuite"))), (Fields{"request", "redirect", "0"}));
    for (const auto& r : peers.requests()) EXPECT_NE(r["headers"]["Host"], product_host()) << r;

    // Silence: the whole budget (1.2 s here, 20 s in use), counted from the command's start.
    auto silent = fetch(ServicePeers::quarantine("/muet"));
    const auto fields = line_of(silent);
    ASSERT_EQ(fields.size(), 4u) << silent.error();
    EXPECT_EQ((Fields{fields[0], fields[1], fields[2]}), (Fields{"request", "timeout", "0"}));
    EXPECT_GE(std::stoi(fields[3]), 1150);
    EXPECT_LE(std::stoi(fields[3]), 2200);
    EXPECT_EQ(head_of(fetch(ServicePeers::quarantine("/lent"))), (Fields{"body", "timeout", "0"}));
}

TEST(Quarantine, TheBodyIsDecodedByItsCharset) {
    ServicePeers peers(json::array({
        {{"path", "/latin1"}, {"body_base64", text::base64_encode("Message retenu : \xE9t\xE9 \x80")},
         {"headers", {{"Content-Type", "text/html; charset=ISO-8859-1"}}}},
        {{"path", "/utf8"}, {"body", "élève"}, {"headers", {{"Content-Type", "text/html"}}}},
    }));
    auto latin = fetch(ServicePeers::quarantine("/latin1"));
    ASSERT_TRUE(latin.ok()) << latin.error();
    EXPECT_EQ(latin.value(), "Message retenu : été €");  // read as browsers do (windows-1252)
    EXPECT_EQ(fetch(ServicePeers::quarantine("/utf8")).value(), "élève");

    struct Case {
        std::string bytes;
        std::string content_type;
        std::string text;
    } cases[] = {
        {"caf\xC3\xA9", "", "café"},
        {"caf\xE9", "", "caf\xEF\xBF\xBD"},  // not UTF-8: replaced
        {"caf\xE9", "text/plain; charset=\"windows-1252\"", "café"},
        {"caf\xE9", "text/plain; Charset=latin1", "café"},
        {"caf\xE9", "text/plain; charset=inconnu-42", "caf\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=iso-8859-1", "café"},  // the mark decides
        {std::string("\xFF\xFE" "c\0a\0f\0\xE9\0", 10), "", "café"},
        {"\x82\xA0", "text/plain; charset=Shift_JIS", "あ"},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
        EXPECT_EQ(quarantine_http::decode_body(c.bytes, headers), c.text) << c.content_type;
    }
}
