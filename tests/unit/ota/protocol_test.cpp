#include "ota/protocol.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "asset_incidents/asset_incidents.hpp"
#include "ota/bundle_files.hpp"
#include "ota/embedded_asset.hpp"
#include "ota/health.hpp"
#include "support/bundle_fixture.hpp"
#include "util/text.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;
namespace protocol = ota::protocol;

namespace {

// A GET with no headers and no body, through the one-argument handle, unlike the calls below that
// pass their own table.
http::Response get(const std::string& uri) { return protocol::handle(http::Request{"GET", uri, {}, {}}); }

// The page policy the embedded table carries for index.html; value() assumes both the asset and
// its CSP exist.
std::string embedded_page_policy() { return ota::embedded_asset("index.html").value().csp.value(); }

// Reads the incidents pending in the store at its path; both value() calls assume the path is set
// and the read succeeds.
std::vector<asset_incidents::AssetIncident> recorded() {
    return asset_incidents::pending(*asset_incidents::path()).value();
}

// An embedded table of our own, brotli-compressed like the generated one.
class EmbeddedTable {
public:
    // Compresses each file at brotli quality 5 into a buffer sized by the encoder's worst-case
    // bound plus 16, then appends only the reported size bytes to blob_, recording each entry's
    // offset and length. Key pointers are taken in a second pass after every string is assigned;
    // keys_ is sized up front and never resized, so those pointers stay valid while the object
    // lives.
    explicit EmbeddedTable(std::vector<std::pair<std::string, std::string>> files) : keys_(files.size()) {
        for (size_t i = 0; i < files.size(); ++i) {
            std::string out(BrotliEncoderMaxCompressedSize(files[i].second.size()) + 16, '\0');
            size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, files[i].second.size(),
                                  reinterpret_cast<const uint8_t*>(files[i].second.data()), &size,
                                  reinterpret_cast<uint8_t*>(out.data()));
            keys_[i] = files[i].first;
            entries_.push_back({nullptr, blob_.size(), size});
            blob_.append(out, 0, size);
        }
        for (size_t i = 0; i < entries_.size(); ++i) entries_[i].key = keys_[i].c_str();
    }
    // The RawTable borrows entries_ and blob_, so the returned assets must not outlive this
    // object; the other pointers and counts are passed as null and 0.
    embedded::EmbeddedAssets assets() const {
        return embedded::EmbeddedAssets(embedded::RawTable{entries_.data(), entries_.size(),
                                                           reinterpret_cast<const unsigned char*>(blob_.data()), nullptr, 0,
                                                           nullptr, 0});
    }

private:
    std::vector<std::string> keys_;
    // Each entry's key points into keys_, and its offset and length into blob_.
    std::vector<embedded::RawEntry> entries_;
    std::string blob_;
};

class OtaProtocol : public ::testing::Test {
protected:
    void SetUp() override { new_process(); }
    void TearDown() override {
        // The observer is cleared before resetting, so a lambda capturing a finished test's locals
        // is not kept.
        ota::bundle_files::set_access_observer({});
        new_process();
    }

    // Installs 2.1.0 as the active bundle and makes the boot choice with a first request.
    fs::path serve_disk_bundle() {
        const auto dir = install_bundle(home, "2.1.0");
        EXPECT_TRUE(ota::write_state({"2.1.0", std::nullopt, 0}).ok());
        ::testing::internal::CaptureStderr();
        (void)get("vantrel://localhost/");
        // The exact log line proves the choice picked the disk bundle v2.1.0 and that this first
        // request made it.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ota] interface servie depuis le disque : v2.1.0\n");
        return dir;
    }

    TempHome home;
};

}  // namespace

// Lookup ignores case and uses only the extension of the last path component: .js.map is json,
// .tar.gz is octet-stream, and a name ending in a dot, a bare .js, or a dot only in a directory
// name all fall back to octet-stream.
TEST(OtaContentType, TableByExtensionWithoutCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"/assets/index-D-NgJu15.js", "text/javascript"},
        {"worker.mjs", "text/javascript"},
        {"/index.html", "text/html"},
        {"a/b.HTM", "text/html"},
        {"x.css", "text/css"},
        {"data.json", "application/json"},
        {"x.js.map", "application/json"},
        {"LOGO.PNG", "image/png"},
        {"p.jpeg", "image/jpeg"},
        {"i.svg", "image/svg+xml"},
        {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"},
        {"m.wasm", "application/wasm"},
        {"doc.pdf", "application/pdf"},
        {"t.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"cmaps/UniJIS-UCS2-H.bcmap", "application/octet-stream"},
        {"standard_fonts/FoxitSans.pfb", "application/x-font-type1"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {".js", "application/octet-stream"},
        {"dir.js/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(protocol::mime_for(path), type) << path;
}

// The path drops query and fragment, whichever comes first, and percent-decodes either case; a
// malformed escape stays literal, invalid UTF-8 becomes U+FFFD, %2F decodes to a slash, and the
// scheme does not matter. The origin is scheme plus authority including any port, and the string
// null when the authority is missing or empty.
TEST(OtaProtocolPath, DecodingAndOrigin) {
    const std::pair<const char*, const char*> paths[] = {
        {"vantrel://localhost", ""},
        {"vantrel://localhost/", "/"},
        {"vantrel://localhost/assets/app.js?v=2#top", "/assets/app.js"},
        {"vantrel://localhost/assets/app.js#top?x", "/assets/app.js"},
        {"vantrel://localhost/assets/a%20b.js", "/assets/a b.js"},
        {"vantrel://localhost/x%zz.js", "/x%zz.js"},
        {"vantrel://localhost/x%4", "/x%4"},
        {"vantrel://localhost/%c3%A9t%C3%A9", "/été"},
        {"vantrel://localhost/%FF", "/\xEF\xBF\xBD"},
        {"other://host/a%2Fb", "/a/b"},
    };
    for (const auto& [uri, path] : paths) EXPECT_EQ(protocol::decoded_path(uri), path) << uri;

    const std::pair<const char*, const char*> origins[] = {
        {"vantrel://localhost/index.html", "vantrel://localhost"},
        {"vantrel://localhost", "vantrel://localhost"},
        {"vantrel://localhost:8080?x", "vantrel://localhost:8080"},
        {"vantrel:/index.html", "null"},
        {"vantrel:///index.html", "null"},
        {"/index.html", "null"},
    };
    for (const auto& [uri, origin] : origins) EXPECT_EQ(protocol::origin_of(uri), origin) << uri;
}

// All three spellings of the root, including a ./ segment, resolve to the disk index.html with the
// embedded CSP; scripts get no CSP header, and successful serving records no incident.
TEST_F(OtaProtocol, DiskBundleServesPagesWithTheEmbeddedPolicyAndItsFiles) {
    serve_disk_bundle();
    for (const char* uri : {"vantrel://localhost", "vantrel://localhost/", "vantrel://localhost/./index.html"}) {
        auto r = get(uri);
        EXPECT_EQ(r.status, 200) << uri;
        EXPECT_EQ(r.body, "<!doctype html><title>disque 2.1.0</title>") << uri;
        EXPECT_EQ(r.header("Content-Type"), "text/html") << uri;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "vantrel://localhost") << uri;
        EXPECT_EQ(r.header("Content-Security-Policy"), embedded_page_policy()) << uri;
    }
    auto js = get("vantrel://localhost/assets/app.js?v=2#top");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, "export const from = 'disque 2.1.0';");
    EXPECT_EQ(js.header("Content-Type"), "text/javascript");
    EXPECT_FALSE(js.header("Content-Security-Policy"));
    EXPECT_FALSE(fs::exists(*asset_incidents::path()));  // nothing recorded for what was served
}

// Every encoded, doubled-slash or NUL-bearing traversal attempt must answer with the embedded
// page, never the secret files placed beside the bundle. The observer then checks every path
// actually opened: no NUL, no .. part, and inside the bundle folder once normalized.
TEST_F(OtaProtocol, TraversalOpensNothingOutsideTheBundleAndFallsBack) {
    const auto dir = serve_disk_bundle();
    write_file(home.app_data() / "ui" / "x", "secret hors du bundle");
    write_file(home.app_data() / "ui" / "bundles" / "x", "secret hors du bundle");
    std::vector<fs::path> touched;
    ota::bundle_files::set_access_observer([&](const fs::path& p) { touched.push_back(p); });

    const char* attempts[] = {
        "vantrel://localhost/../state.json",
        "vantrel://localhost/assets/%2e%2e/%2e%2e/x",
        "vantrel://localhost/assets/..%2F..%2F..%2Fx",
        "vantrel://localhost/%2E%2E/%2E%2E/x",
        "vantrel://localhost//../x",
        "vantrel://localhost/assets/app.js%00/../../../x",
        "vantrel://localhost/index.html%00.png",
        "vantrel://localhost/assets/..",
    };
    for (const char* uri : attempts) {
        auto r = get(uri);
        EXPECT_EQ(r.status, 200) << uri;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << uri;
        EXPECT_EQ(r.header("Content-Type"), "text/html") << uri;  // the embedded page answers
        EXPECT_NE(r.body.find("<!doctype html>"), std::string::npos) << uri;
    }
    // A harmless dot segment inside the bundle is still served from disk.
    EXPECT_EQ(get("vantrel://localhost/assets/./app.js").body, "export const from = 'disque 2.1.0';");
    // Checked non-empty first, otherwise the loop below would pass with nothing to inspect.
    ASSERT_FALSE(touched.empty());  // the observer sees the server's opens
    for (const auto& p : touched) {
        const std::string s = p.string();
        EXPECT_EQ(s.find('\0'), std::string::npos) << s;
        EXPECT_TRUE(text::starts_with(p.lexically_normal().string(), dir.string() + "/")) << s;
        for (const auto& part : p) EXPECT_NE(part, "..") << s;
    }
    EXPECT_FALSE(fs::exists(*asset_incidents::path()));  // none of these names an asset the store keeps
}

// A name absent on disk falls back to the embedded lookup and records one disk_missing incident
// with fallback and from_disk set, both versions, and module settings for this name.
TEST_F(OtaProtocol, FileMissingFromTheDiskBundleComesFromTheEmbeddedOneAndIsReported) {
    serve_disk_bundle();
    auto r = get("vantrel://localhost/assets/settingsView-DFLYffzS.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html");  // the embedded lookup answers unknown paths with its page
    auto incidents = recorded();
    ASSERT_EQ(incidents.size(), 1u);
    const auto& i = incidents[0];
    EXPECT_EQ(i.module, "settings");
    EXPECT_EQ(i.phase, "disk_missing");
    EXPECT_EQ(i.io_kind, "not_found");
    EXPECT_EQ(i.os_code, 0u);
    EXPECT_TRUE(i.fallback);
    EXPECT_TRUE(i.from_disk);
    EXPECT_EQ(i.ui_version, "2.1.0");
    EXPECT_EQ(i.engine_version, "2.0.0");
}

TEST_F(OtaProtocol, UnreadableDiskFileIsReportedWithItsError) {
    const auto dir = serve_disk_bundle();
    // A regular file (as stat sees it) whose first read fails with EIO, whoever runs the test.
    fs::create_symlink("/proc/self/mem", dir / "assets" / "broken.js");
    auto r = get("vantrel://localhost/assets/broken.js");
    EXPECT_EQ(r.status, 200);
    auto incidents = recorded();
    ASSERT_EQ(incidents.size(), 1u);
    EXPECT_EQ(incidents[0].phase, "disk_read");
    EXPECT_EQ(incidents[0].io_kind, "other");
    EXPECT_EQ(incidents[0].os_code, static_cast<uint32_t>(EIO));
    EXPECT_EQ(incidents[0].module, "other_js");
    EXPECT_TRUE(incidents[0].fallback);
}

// Without a disk bundle the embedded table serves directly: images get no CSP, the page gets the
// embedded policy, an origin-less URI gets null, and a missing asset answered by the embedded page
// records no incident.
TEST_F(OtaProtocol, EmbeddedInterfaceWithoutDiskBundle) {
    auto icon = get("vantrel://localhost/apple-touch-icon.png");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("Content-Type"), "image/png");
    EXPECT_EQ(icon.header("Access-Control-Allow-Origin"), "vantrel://localhost");
    EXPECT_FALSE(icon.header("Content-Security-Policy"));

    auto page = get("vantrel://localhost/");
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    EXPECT_EQ(page.header("Content-Security-Policy"), embedded_page_policy());

    EXPECT_EQ(get("vantrel:/index.html").header("Access-Control-Allow-Origin"), "null");
    (void)get("vantrel://localhost/assets/absent.js");
    EXPECT_FALSE(fs::exists(*asset_incidents::path()));
}

// A table lacking index.html cannot fall back, so an unknown path and the page itself get a
// plain-text 404; two misses record only one embedded_missing incident, with fallback and
// from_disk false, while a present asset is still served.
TEST_F(OtaProtocol, EmbeddedTableWithoutItsPageAnswers404AndRecordsOneIncident) {
    EmbeddedTable files(std::vector<std::pair<std::string, std::string>>{{"/assets/other.js", "1"}});
    const auto table = files.assets();
    auto r = protocol::handle(http::Request{"GET", "vantrel://localhost/assets/app.js", {}, {}}, table);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "asset introuvable");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "vantrel://localhost");
    EXPECT_EQ(protocol::handle(http::Request{"GET", "vantrel://localhost/index.html", {}, {}}, table).status, 404);

    auto incidents = recorded();
    ASSERT_EQ(incidents.size(), 1u);
    EXPECT_EQ(incidents[0].phase, "embedded_missing");
    EXPECT_EQ(incidents[0].io_kind, "not_found");
    EXPECT_FALSE(incidents[0].fallback);
    EXPECT_FALSE(incidents[0].from_disk);
    EXPECT_EQ(incidents[0].ui_version, "2.0.0");
    EXPECT_EQ(protocol::handle(http::Request{"GET", "vantrel://localhost/assets/other.js", {}, {}}, table).body, "1");
}

// A nonce-based CSP makes the choice ignore the staged disk bundle and use the embedded one, yet
// trial_boots still rises from 0 to 1.
TEST_F(OtaProtocol, NoncePolicyKeepsTheEmbeddedInterface) {
    install_bundle(home, "2.1.0");
    ASSERT_TRUE(ota::write_state({std::nullopt, "2.1.0", 0}).ok());
    ::testing::internal::CaptureStderr();
    auto choice = protocol::choose_for_process("default-src 'self'; script-src 'nonce-abc'");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(choice, ota::ServedBundle::embedded());
    EXPECT_NE(log.find("[ota] CSP à nonce détectée : bundle disque ignoré, repli sur l'embarqué\n"), std::string::npos);
    EXPECT_EQ(ota::read_state(), (ota::OtaState{std::nullopt, "2.1.0", 1}));  // as the boot choice wrote it
}

// Staging 2.2.0 mid-session changes neither the page served nor the boot count; only
// ota_reset_blocking switches this process, to the embedded page, and removes both folders the
// state names.
TEST_F(OtaProtocol, ChoiceIsMadeOnceAndOnlyResetChangesIt) {
    serve_disk_bundle();
    install_bundle(home, "2.2.0");
    ASSERT_TRUE(ota::write_state({"2.1.0", "2.2.0", 0}).ok());  // staged during the session
    EXPECT_EQ(get("vantrel://localhost/").body, "<!doctype html><title>disque 2.1.0</title>");
    EXPECT_EQ(ota::read_state().trial_boots, 0u);  // no second boot choice

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ota::health::ota_reset_blocking().ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ota] retour à l'interface embarquée\n");
    auto page = get("vantrel://localhost/");
    EXPECT_EQ(page.body, ota::embedded_asset("index.html").value().bytes);
    EXPECT_FALSE(fs::exists(bundle_folder(home, "2.1.0")));
    EXPECT_FALSE(fs::exists(bundle_folder(home, "2.2.0")));
}
