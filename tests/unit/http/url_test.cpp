// URLs read as the browser reads them: the shared vectors (the interface's suite runs the same
// file through its URL), then the host forms and refusals the vectors do not cover.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "http/status.hpp"
#include "http/url.hpp"

using namespace vantrel;
using nlohmann::json;

namespace {

json vectors() {
    std::ifstream in(std::string(VANTREL_TEST_VECTORS_DIR) + "/relay_urls.json");
    return json::parse(in);
}

}  // namespace

TEST(Url, AbsoluteVectorsGiveTheBrowsersPathOriginAndHost) {
    const json all = vectors();
    ASSERT_GT(all.at("absolute").size(), 20u);
    for (const auto& v : all.at("absolute")) {
        const std::string input = v.at("input");
        SCOPED_TRACE(input);
        auto url = http::parse_url(input);
        if (v.value("error", false)) {
            EXPECT_FALSE(url.ok()) << url.value().href();
            continue;
        }
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url.value().href(), v.at("href").get<std::string>());
        EXPECT_EQ(url.value().host.value_or(""), v.at("hostname").get<std::string>());
        EXPECT_EQ(url.value().path(), v.at("objectId").get<std::string>());
        EXPECT_EQ(url.value().origin() + url.value().path(), v.at("targetId").get<std::string>());
    }
}

TEST(Url, RelativeVectorsResolveAsTheBrowserDoes) {
    for (const auto& v : vectors().at("relative")) {
        const std::string input = v.at("input");
        SCOPED_TRACE(input);
        auto base = http::parse_url(v.at("base").get<std::string>());
        ASSERT_TRUE(base.ok());
        auto url = http::parse_url(input, base.value());
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url.value().href(), v.at("href").get<std::string>());
    }
}

TEST(Url, HostFormsPortsAndUserInformation) {
    struct Case {
        const char* input;
        const char* href;  // nullptr: refused
    } cases[] = {
        {"https://192.168.0.1./", "https://192.168.0.1/"},  // an address, even with a trailing dot
        {"https://3232235521/", "https://192.168.0.1/"},
        {"https://0300.0250.0.1/", "https://192.168.0.1/"},
        {"https://1.2.3.256/", nullptr},
        {"https://1.2.3.4.5/", nullptr},
        {"https://[::1]:8443/a", "https://[::1]:8443/a"},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        {"https://[::1/", nullptr},
        {"https://%41%42.fr/", "https://ab.fr/"},
        {"https://a%25b.fr/", nullptr},
        {"https://a<b.fr/", nullptr},
        {"https://:pw@h.fr/", "https://:pw@h.fr/"},
        {"https://u:@h.fr/", "https://u@h.fr/"},
        {"https://d@ve:p@ss@h.fr/", "https://d%40ve:p%40ss@h.fr/"},
        {"https://@h.fr/", "https://h.fr/"},
        {"https://u@/", nullptr},
        {"https://h.fr:/x", "https://h.fr/x"},
        {"https://h.fr:0443/x", "https://h.fr/x"},
        {"https://h.fr:65536/", nullptr},
        {"https://h.fr:44a/", nullptr},
        {"ftp://h.fr:21/", "ftp://h.fr/"},
        {"socks5://Proxy.Test:1080", "socks5://Proxy.Test:1080"},  // other schemes keep the host's case
        {"host:3128", "host:3128"},
        {"mailto:direction@ecole.fr", "mailto:direction@ecole.fr"},
        {"https://xn--a.fr/", nullptr},  // not valid punycode
        {"3128", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = http::parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.ok()) << url.value().href();
            continue;
        }
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url.value().href(), c.href);
    }
    auto opaque = http::parse_url("host:3128");
    EXPECT_FALSE(opaque.value().host);
    EXPECT_EQ(http::parse_url("https://h.fr/").value().effective_port(), 443);
    EXPECT_EQ(http::parse_url("https://h.fr:8443/").value().effective_port(), 8443);
    EXPECT_EQ(http::parse_url("mailto:x").value().origin(), "null");
    EXPECT_EQ(http::parse_url("x").error(), "URL relative sans base");
    EXPECT_EQ(http::parse_url("https://h.fr:1x/").error(), "numéro de port invalide");
}

TEST(HttpStatus, RegisteredReasonPhrasesOnly) {
    EXPECT_EQ(http::reason_phrase(404), "Not Found");
    EXPECT_EQ(http::reason_phrase(200), "OK");
    EXPECT_EQ(http::reason_phrase(511), "Network Authentication Required");
    for (uint16_t code : {0, 99, 299, 418, 499, 600, 999}) EXPECT_EQ(http::reason_phrase(code), "") << code;
}
