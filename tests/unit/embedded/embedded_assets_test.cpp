#include "embedded/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/text.hpp"

using namespace vantrel;
using embedded::AssetKey;

namespace {

namespace fs = std::filesystem;
const fs::path kDist = VANTREL_UI_DIST_DIR;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string hash_of(std::string_view bytes) { return "'sha256-" + text::base64_encode(text::sha256(bytes)) + "'"; }

// The text of the page's one inline script, found independently of the generator.
std::string inline_script(const std::string& html) {
    size_t open = html.find("<script>");
    size_t close = html.find("</script>", open);
    return html.substr(open + 8, close - open - 8);
}

}  // namespace

TEST(EmbeddedAssets, HoldsEveryFileOfTheInterfaceBuild) {
    const auto& bundle = embedded::assets();
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(kDist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string key = "/" + fs::relative(e.path(), kDist).generic_string();
        auto content = bundle.get(AssetKey(key));
        ASSERT_TRUE(content.has_value()) << key;
        EXPECT_EQ(*content, read(e.path())) << key;
    }
    EXPECT_EQ(bundle.size(), files);
    EXPECT_TRUE(bundle.contains(AssetKey("/.vite/manifest.json")));  // the build manifest, hidden folder
}

TEST(EmbeddedAssets, KeysAreExact) {
    const auto& bundle = embedded::assets();
    EXPECT_TRUE(bundle.get(AssetKey("/index.html")).has_value());
    EXPECT_TRUE(bundle.get(AssetKey("index.html")).has_value());  // the key gets its leading "/"
    EXPECT_FALSE(bundle.get(AssetKey("/index")).has_value());
    EXPECT_FALSE(bundle.get(AssetKey("/INDEX.HTML")).has_value());
}

TEST(EmbeddedAssets, CspHashesAreTheScriptsThenThePagesInlineScript) {
    const auto& bundle = embedded::assets();
    std::vector<std::string> scripts;
    for (const auto& e : fs::recursive_directory_iterator(kDist)) {
        auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".js" || ext == ".mjs")) scripts.push_back(hash_of(read(e.path())));
    }
    ASSERT_FALSE(scripts.empty());

    auto common = bundle.csp_hashes(AssetKey("/assets/whatever.js"));
    ASSERT_EQ(common.size(), scripts.size());
    for (const auto& h : scripts)
        EXPECT_NE(std::find_if(common.begin(), common.end(), [&](const auto& c) { return c.source == h; }), common.end());

    auto page = bundle.csp_hashes(AssetKey("/index.html"));
    ASSERT_EQ(page.size(), scripts.size() + 1);
    EXPECT_EQ(page.back().source, hash_of(inline_script(read(kDist / "index.html"))));
    EXPECT_EQ(page.back().kind, embedded::CspHash::Kind::Script);
}

TEST(EmbeddedAssets, RequestPathsBecomeKeys) {
    const auto& bundle = embedded::assets();
    std::string script_key;
    bundle.iter([&](std::string_view key, auto) {
        if (text::ends_with(key, ".js")) script_key = std::string(key);
    });
    ASSERT_FALSE(script_key.empty());
    struct Case {
        std::string path, key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},       // path + ".html"
        {"/settings", "/index.html"},    // no such file: the application page
        {"/settings/", "/index.html"},   // one trailing "/" removed
        {script_key, script_key},
        {script_key + "/", script_key},
        {"/%2Evite/manifest.json", "/.vite/manifest.json"},  // percent-decoded
        {"/.vite", "/index.html"},
    };
    for (const auto& c : cases) {
        auto key = embedded::resolve_request_path(bundle, c.path);
        ASSERT_TRUE(key.has_value()) << c.path;
        EXPECT_EQ(key->str(), c.key) << c.path;
    }
}

TEST(EmbeddedAssets, AnUndecodableContentReadsAsMissing) {
    const unsigned char garbage[] = {0xFF, 0x00, 0x13, 0x37};
    EXPECT_FALSE(embedded::brotli_decompress(garbage).has_value());
}
