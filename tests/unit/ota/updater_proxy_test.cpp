// The update fetch's one retry: a response of any status is the answer; an attempt that does
// not reach the server asks the resolver and goes once through the proxy it names.
#include <gtest/gtest.h>

#include "ota/download.hpp"
#include "ota/updater_proxy.hpp"
#include "support/peers/peer_process.hpp"
#include "support/service_peers.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;

TEST(UpdaterProxy, TheDirectAnswerOrOneRetryThroughTheResolvedProxy) {
    ServicePeers peers(json::array({{{"path", "/x"}, {"status", 404}, {"body", "absent"}}}));
    TinyProxy proxy(peers.home.home() / "proxy");
    const std::string url = ServicePeers::update("/x");
    int asked = 0;
    auto answering = [&asked](Result<std::optional<std::string>> answer) {
        return [&asked, answer](const std::string&) {
            ++asked;
            return answer;
        };
    };
    const auto none = answering(std::optional<std::string>{});

    auto r = updater_proxy::get_with_resolver(ota::download::http_client, url, none);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().head.status, 404);
    r = updater_proxy::get_with_resolver(ota::download::http_client, "pas une adresse", none);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("adresse invalide: ", 0), 0u) << r.error();
    EXPECT_EQ(asked, 0);

    // The direct attempt cannot reach the server (the environment's proxy is dead).
    peers.home.env().set("HTTPS_PROXY", "http://127.0.0.1:1");
    r = updater_proxy::get_with_resolver(ota::download::http_client, url, none);
    ASSERT_FALSE(r.ok());
    const std::string direct_error = r.error();
    EXPECT_EQ(asked, 1);
    r = updater_proxy::get_with_resolver(ota::download::http_client, url, answering(Error{"requête système en échec"}));
    EXPECT_EQ(r.error(), direct_error);
    r = updater_proxy::get(ota::download::http_client, url);  // this platform's resolver: no proxy
    EXPECT_EQ(r.error(), direct_error);

    const std::string tinyproxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    r = updater_proxy::get_with_resolver(ota::download::http_client, url, answering(std::optional<std::string>(tinyproxy)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().head.status, 404);
    EXPECT_NE(read_file(proxy.log()).find("CONNECT"), std::string::npos);
    r = updater_proxy::get_with_resolver(ota::download::http_client, url,
                                         answering(std::optional<std::string>("http://127.0.0.1:2")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("connexion directe impossible ; repli proxy impossible : ", 0), 0u) << r.error();
    r = updater_proxy::get_with_resolver(ota::download::http_client, url,
                                         answering(std::optional<std::string>("pas un proxy")));
    EXPECT_EQ(r.error(), "proxy HTTP invalide");
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(peers.requests().size(), 2u);  // the first direct answer and the one through tinyproxy
}
