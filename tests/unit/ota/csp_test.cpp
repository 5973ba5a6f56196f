#include "ota/csp.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "ota/protocol.hpp"

using namespace vantrel;
using embedded::CspHash;

// The directives are joined by "; " in a fixed order, and connect-src ends with the two origins
// taken from the build settings.
TEST(Csp, ProductionPolicyHasTheTenDirectivesInOrder) {
    const auto& c = config::current();
    EXPECT_EQ(config::policy_text(c.production_policy),
              "default-src 'self'; img-src 'self' data: https: asset: asset://localhost; style-src 'self' "
              "'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' blob: ipc: ipc://localhost " +
                  std::string(config::settings::kWebServiceOrigin) + " " + config::settings::kUpdateOrigin +
                  "; font-src 'self' data:; frame-src 'none'; object-src asset: asset://localhost; base-uri 'self'; "
                  "form-action 'self'");
}

// page_policy replaces the nonce placeholder inside the html it is given. It appends the nonce and
// then each hash, in the order given, after the sources script-src already has, and it leaves
// style-src unchanged.
TEST(Csp, PageHashesAndNoncesGoIntoScriptSrcOnly) {
    const auto& c = config::current();
    std::vector<CspHash> hashes = {{CspHash::Kind::Script, "'sha256-AAA='"}, {CspHash::Kind::Script, "'sha256-BBB='"}};

    std::string html = "<script nonce=\"__VANTREL_SCRIPT_NONCE__\">x()</script>";
    std::string policy = ota::page_policy(c.production_policy, c.policy_keep_as_written, html, hashes);
    EXPECT_EQ(html.find("__VANTREL_SCRIPT_NONCE__"), std::string::npos);
    // Cuts out the generated nonce between nonce=" and the following ">, where 7 is the length of
    // nonce=".
    const std::string nonce = html.substr(html.find("nonce=\"") + 7, html.find("\">") - html.find("nonce=\"") - 7);
    EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' 'nonce-" + nonce + "' 'sha256-AAA=' 'sha256-BBB=';"),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);

    // No nonce and no hash: the policy as written.
    std::string plain = "<p>sans script</p>";
    // With no placeholder in the page and an empty hash list, the result equals the production
    // policy text.
    EXPECT_EQ(ota::page_policy(c.production_policy, c.policy_keep_as_written, plain, {}),
              config::policy_text(c.production_policy));

    // A policy without script-src gets one, with 'self' first.
    config::Policy bare = {{"default-src", {"'none'"}}};
    // With no nonce in the page, only the hashes follow the 'self' that page_policy inserts.
    EXPECT_EQ(ota::page_policy(bare, {}, plain, hashes), "default-src 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");

    // A directive kept as written is never modified.
    EXPECT_EQ(ota::page_policy(bare, {"script-src"}, plain, hashes), "default-src 'none'");
}

// The HTML page's header contains every hash recorded for /index.html. A route with a query and a
// fragment also answers 200 with a policy, while the JSON manifest gets a header without one.
TEST(Csp, ServedPagesCarryThePolicyAndOtherFilesDoNot) {
    auto page = ota::protocol::handle({"GET", "vantrel://localhost/index.html", {}, {}});
    ASSERT_EQ(page.status, 200);
    auto policy = page.header("Content-Security-Policy");
    ASSERT_TRUE(policy.has_value());
    for (const auto& h : embedded::assets().csp_hashes(embedded::AssetKey("/index.html")))
        EXPECT_NE(policy->find(h.source), std::string::npos) << h.source;
    EXPECT_EQ(page.header("Content-Type"), "text/html");

    auto deep = ota::protocol::handle({"GET", "vantrel://localhost/settings?tab=2#x", {}, {}});
    EXPECT_EQ(deep.status, 200);
    EXPECT_TRUE(deep.header("Content-Security-Policy").has_value());

    auto manifest = ota::protocol::handle({"GET", "vantrel://localhost/.vite/manifest.json", {}, {}});
    EXPECT_EQ(manifest.status, 200);
    EXPECT_FALSE(manifest.header("Content-Security-Policy").has_value());
    EXPECT_EQ(manifest.header("Content-Type"), "application/json");
}
