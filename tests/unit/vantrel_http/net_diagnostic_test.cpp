// The network diagnostic: proxy variables reduced to host, port and a credentials flag (never
// the user name or password), the control call to the product site, the record's key order.
#include <gtest/gtest.h>

#include "support/command_call.hpp"
#include "support/service_peers.hpp"
#include "vantrel_http/net_diagnostic.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using net_diagnostic::ProxyRedacted;
using nlohmann::json;

namespace {

const char* const kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                       "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

}  // namespace

TEST(NetDiagnostic, ProxyValuesAreReducedToHostPortAndACredentialsFlag) {
    struct Case {
        std::string value;
        ProxyRedacted expected;
    } cases[] = {
        {"http://proxy.test:8080", {"proxy.test", 8080, false}},
        {"http://proxy.test", {"proxy.test", std::nullopt, false}},
        {"http://proxy.test:80", {"proxy.test", std::nullopt, false}},
        {"https://proxy.test:443/", {"proxy.test", std::nullopt, false}},
        {"http://u:pw@proxy.test:3128", {"proxy.test", 3128, true}},
        {"http://u@Proxy.TEST:3128/chemin?q=1", {"proxy.test", 3128, true}},
        {"http://:pw@proxy.test", {"proxy.test", std::nullopt, true}},
        {"socks5://passerelle:1080", {"passerelle", 1080, false}},
        {"host:3128", {"host", 3128, false}},
        {"10.0.0.1:3128", {"10.0.0.1", 3128, false}},
        {"host", {"host", std::nullopt, false}},
        {"host:99999", {"host", std::nullopt, false}},
        {"host:+8080", {std::nullopt, std::nullopt, false}},
        {"host:", {"host", std::nullopt, false}},
        {":3128", {":3128", std::nullopt, false}},
        {"localhost,127.0.0.1,.ecole.fr", {std::nullopt, std::nullopt, false}},
        {"a:b:c", {std::nullopt, std::nullopt, false}},
        {"proxy test:80", {std::nullopt, std::nullopt, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(net_diagnostic::reduce_proxy_value(c.value), c.expected) << c.value;
}

TEST(NetDiagnostic, VariablesAreReadInPairsAndNeverShowCredentials) {
    ScopedEnv env;
    for (const char* name : kProxyVariables) env.unset(name);
    auto proxy_env = [] { return json::parse(net_diagnostic::to_json(net_diagnostic::diagnostic()).dump())["proxyEnv"]; };
    env.set("VANTREL_TEST_BUDGETS", "diagnostic=300");
    EXPECT_EQ(proxy_env(), (json{{"httpProxy", nullptr}, {"httpsProxy", nullptr}, {"allProxy", nullptr}, {"noProxy", nullptr}}));

    env.set("HTTP_PROXY", "");  // set but empty: hides the lower-case one
    env.set("http_proxy", "http://proxy.test:8080");
    env.set("https_proxy", "http://directrice:S3cret!@proxy.test:3128");
    env.set("ALL_PROXY", "\xff\xfe");  // not UTF-8: the lower-case one is read instead
    env.set("all_proxy", "socks5://passerelle:1080");
    env.set("NO_PROXY", "localhost,.ecole.fr");
    const json record = proxy_env();
    EXPECT_EQ(record["httpProxy"], nullptr);
    EXPECT_EQ(record["httpsProxy"], (json{{"host", "proxy.test"}, {"port", 3128}, {"hadCredentials", true}}));
    EXPECT_EQ(record["allProxy"], (json{{"host", "passerelle"}, {"port", 1080}, {"hadCredentials", false}}));
    EXPECT_EQ(record["noProxy"], (json{{"host", nullptr}, {"port", nullptr}, {"hadCredentials", false}}));
    const std::string whole = net_diagnostic::to_json(net_diagnostic::diagnostic()).dump();
    for (const char* secret : {"directrice", "S3cret", "ecole.fr"}) EXPECT_EQ(whole.find(secret), std::string::npos) << secret;
}

TEST(NetDiagnostic, TheControlCallReportsAnyAnswerAsSuccess) {
    ServicePeers peers(json::array({{{"path", "/"}, {"status", 503}, {"body", "maintenance"}}}));
    auto r = invoke_command("vantrel_diagnostic_reseau", json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    const auto record = answer_value(r);
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"systeme", "proxyEnv", "proxyRegistreWindows", "appelControle"}));
    EXPECT_EQ(record["systeme"], (nlohmann::ordered_json{{"os", "linux"}, {"arch", "x86_64"}}));
    EXPECT_EQ(record["proxyRegistreWindows"], nullptr);
    const auto& control = record["appelControle"];
    EXPECT_EQ(control["succes"], true);
    EXPECT_EQ(control["statutHttp"], 503);
    EXPECT_TRUE(control["dureeMs"].is_number_unsigned());
    EXPECT_EQ(control["erreur"], nullptr);
    ASSERT_EQ(peers.requests().size(), 1u);
    EXPECT_EQ(peers.requests()[0]["headers"]["User-Agent"], "Vantrel/2.0.0 (diagnostic)");
}

TEST(NetDiagnostic, AnUnreachableSiteIsDescribedNotFailed) {
    ServicePeers peers;
    peers.home.env().unset("VANTREL_TEST_HOSTS");  // the real name, which does not resolve here
    auto record = answer_value(invoke_command("vantrel_diagnostic_reseau", json::object()));
    const auto& control = record["appelControle"];
    EXPECT_EQ(control["succes"], false);
    EXPECT_EQ(control["statutHttp"], nullptr);
    EXPECT_TRUE(control["dureeMs"].is_number_unsigned());
    EXPECT_TRUE(control["erreur"].is_string() && !control["erreur"].get<std::string>().empty()) << control;
}

TEST(NetDiagnostic, TheControlCallGoesThroughTheProxy) {
    ServicePeers peers(json::array({{{"path", "/"}, {"body", "accueil"}}}));
    TinyProxy proxy(peers.home.home() / "proxy");
    peers.home.env().set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto record = answer_value(invoke_command("vantrel_diagnostic_reseau", json::object()));
    EXPECT_EQ(record["appelControle"]["succes"], true) << record;
    EXPECT_EQ(record["proxyEnv"]["httpsProxy"],
              (nlohmann::ordered_json{{"host", "127.0.0.1"}, {"port", proxy.port()}, {"hadCredentials", false}}));
    EXPECT_NE(read_file(proxy.log()).find("CONNECT"), std::string::npos) << read_file(proxy.log());
}
