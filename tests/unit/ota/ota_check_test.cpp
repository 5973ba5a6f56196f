// The command ota_check against the HTTPS test server as update server, with archives and
// signatures made by the test (Debian's minisign, the test's own key as updater key).
#include <gtest/gtest.h>

#include "ota/download.hpp"
#include "ota/state.hpp"
#include "support/bundle_fixture.hpp"
#include "support/command_call.hpp"
#include "support/peers/peer_process.hpp"
#include "support/update_server.hpp"
#include "support/zip_builder.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

// The answer ota_check gives when there is nothing to install; many cases compare against this
// exact serialization.
const std::string kNothing = R"({"urgent":false,"ready":false,"version":null})";

// The answer as the page receives it.
std::string text_of(const Result<json>& r) { return answer_value(r).dump(); }

// Builds a manifest with the four fields the check requires; urgent is written only when given, so
// its absence is tested too, and min_engine defaults to 2.0.0, the engine version the tests
// report.
json manifest(const std::string& version, const std::string& signature, const std::string& url,
              std::optional<bool> urgent = std::nullopt, const std::string& min_engine = "2.0.0") {
    json m = {{"version", version}, {"min_engine", min_engine}, {"url", url}, {"signature", signature}};
    if (urgent) m["urgent"] = *urgent;
    return m;
}

// The manifest route, and the archive file beside it.
json manifest_route(const json& m) { return {{"path", "/ui/latest-web.json"}, {"body", m.dump()}}; }

// Each call starts a new process so the check runs without state cached by the previous call.
Result<json> ota_check() {
    new_process();
    return invoke_command("ota_check", json::object());
}

// An update server whose peers own the temporary home, plus the archive URL the manifest points
// to; publish stores the archive, takes its signature, then sets the manifest route to name it.
struct Check {
    UpdateServer server;
    std::string url = ServicePeers::update("/ui/bundle-2.1.0.zip");

    // Publishes `archive` signed by `signer` and the manifest that names it.
    void publish(const std::string& archive, std::optional<bool> urgent = std::nullopt,
                 const MinisignKey* signer = nullptr, bool legacy = false) {
        // put stores the archive and returns its signature made with signer, or the server's
        // default key when signer is null; legacy picks the legacy signature form instead of the
        // prehashed one.
        const std::string sig = server.put("/ui/bundle-2.1.0.zip", archive, signer, legacy);
        server.peers.set_routes(json::array({manifest_route(manifest("2.1.0", sig, url, urgent))}));
    }
    // The ui tree under the server's home, where the state file, bundles and any staging directory
    // appear.
    fs::path ui() const { return server.peers.home.app_data() / "ui"; }
};

}  // namespace

TEST(OtaCheck, ManifestAnswersThatEndTheCheck) {
    Check c;
    struct Case {
        const char* what;
        json routes;
        std::optional<std::string> error;  // none: nothing to do
    } cases[] = {
        {"404", json::array({{{"path", "/ui/latest-web.json"}, {"status", 404}, {"body", "absent"}}}), std::nullopt},
        {"410", json::array({{{"path", "/ui/latest-web.json"}, {"status", 410}}}), std::nullopt},
        {"500", json::array({{{"path", "/ui/latest-web.json"}, {"status", 500}}}), "manifeste indisponible (HTTP 500)"},
        {"no min_engine",
         json::array({{{"path", "/ui/latest-web.json"}, {"body", R"({"version":"2.1.0","url":"https://x","signature":"s"})"}}}),
         "manifeste illisible: missing field `min_engine`"},
        {"duplicate key",
         json::array({{{"path", "/ui/latest-web.json"},
                       {"body", R"({"version":"2.1.0","version":"2.2.0","min_engine":"2.0.0","url":"u","signature":"s"})"}}}),
         "manifeste illisible: duplicate field `version`"},
        {"same version", json::array({manifest_route(manifest("2.0.0", "s", c.url))}), std::nullopt},
        {"older version", json::array({manifest_route(manifest("1.9.9-rc.1", "s", c.url))}), std::nullopt},
        {"pre-release of the same", json::array({manifest_route(manifest("2.0.0-beta", "s", c.url))}), std::nullopt},
        {"unparsable min_engine", json::array({manifest_route(manifest("2.1.0", "s", c.url, true, "deux"))}), std::nullopt},
        {"http", json::array({manifest_route(manifest("2.1.0", "s", "http://maj/b.zip"))}), "URL de bundle non HTTPS, refusée"},
        {"capitals", json::array({manifest_route(manifest("2.1.0", "s", "HTTPS://maj/b.zip"))}),
         "URL de bundle non HTTPS, refusée"},
        // A version that does not parse is never "not newer": the check goes on to the address.
        {"unparsable version", json::array({manifest_route(manifest("abc", "s", "ftp://x"))}),
         "URL de bundle non HTTPS, refusée"},
    };
    for (const auto& k : cases) {
        c.server.peers.set_routes(k.routes);
        auto r = ota_check();
        if (k.error) {
            ASSERT_FALSE(r.ok()) << k.what;
            EXPECT_EQ(r.error(), *k.error) << k.what;
        } else {
            ASSERT_TRUE(r.ok()) << k.what << ": " << r.error();
            EXPECT_EQ(text_of(r), kNothing) << k.what;
        }
    }
    // Nothing but manifests was asked for, and nothing was written.
    for (const auto& request : c.server.peers.requests()) EXPECT_EQ(request["path"], "/ui/latest-web.json");
    EXPECT_FALSE(fs::exists(c.ui()));
}

// min_engine 2.1.0 is above the running 2.0.0: the check answers nothing, logs the reason, and
// never requests the archive, even though urgent is true.
TEST(OtaCheck, AnEngineTooOldIsLoggedAndNothingIsDone) {
    Check c;
    c.server.peers.set_routes(json::array({manifest_route(manifest("2.1.0", "s", c.url, true, "2.1.0"))}));
    testing::internal::CaptureStderr();
    auto r = ota_check();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(text_of(r), kNothing);
    EXPECT_NE(logged.find("[ota] interface v2.1.0 ignorée : exige un moteur ≥ 2.1.0, celui-ci est 2.0.0\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(c.server.requests_of("/ui/bundle-2.1.0.zip"), 0u);
}

// The signature is for other bytes, so any archive read to the end fails its check and the error
// prefix shows which stage refused. 503 and 429 get the retry-later wording, 404 does not; a
// Content-Length of 104857601 is refused from the header alone, a body of that size without a
// length is refused while reading, and exactly 104857600 bytes passes the size check either way.
TEST(OtaCheck, DownloadRefusalsByStatusAndSize) {
    Check c;
    const std::string path = "/ui/bundle-2.1.0.zip";
    // A signature of other bytes: whatever is read past the limits fails its check.
    const std::string sig = c.server.put("/ui/autre.zip", "autre chose");
    auto with_archive = [&](const json& archive_route) {
        c.server.peers.set_routes(json::array({manifest_route(manifest("2.1.0", sig, c.url)), archive_route}));
    };
    struct Case {
        json route;
        std::string error;
    } cases[] = {
        {{{"path", path}, {"status", 503}},
         "téléchargement du bundle: le serveur a répondu 503 Service Unavailable — refus temporaire, la prochaine "
         "vérification réessaiera"},
        {{{"path", path}, {"status", 429}},
         "téléchargement du bundle: le serveur a répondu 429 Too Many Requests — refus temporaire, la prochaine "
         "vérification réessaiera"},
        {{{"path", path}, {"status", 404}}, "téléchargement du bundle: le serveur a répondu 404 Not Found"},
        {{{"path", path}, {"headers", {{"Content-Length", "104857601"}}}, {"body", "court"}},
         "archive hors limite (104857601 octets)"},
        {{{"path", path}, {"size", 104857601}, {"no_length", true}}, "archive hors limite"},
        // Exactly the limit is read, then judged by its signature.
        {{{"path", path}, {"size", 104857600}}, "signature invalide: "},
        {{{"path", path}, {"size", 104857600}, {"no_length", true}}, "signature invalide: "},
    };
    for (const auto& k : cases) {
        with_archive(k.route);
        auto r = ota_check();
        ASSERT_FALSE(r.ok()) << k.route;
        // rfind(prefix, 0) == 0 tests that the error starts with the expected text, since details
        // follow the signature error's prefix.
        EXPECT_EQ(r.error().rfind(k.error, 0), 0u) << k.route << ": " << r.error();
    }
    EXPECT_FALSE(fs::exists(c.ui()));
}

// Each refusal, whether at the signature, the path check, the declared size or the content check,
// must leave the installed 2.0.5 tree unchanged byte for byte with no staging directory left
// behind.
TEST(OtaCheck, RefusedArchivesLeaveTheUiTreeByteIdentical) {
    Check c;
    // What is installed already: a confirmed bundle and its state.
    install_bundle(c.server.peers.home, "2.0.5");
    write_state_file(c.server.peers.home, R"({"active":"2.0.5","trial":null,"trial_boots":0})");
    const auto before = tree_snapshot(c.ui());

    const std::string good = make_zip(bundle_entries("2.1.0"));
    std::string changed = good;
    // Flipping the low bit of one middle byte keeps the archive's length but makes its bytes
    // differ from what was signed.
    changed[changed.size() / 2] ^= 1;
    // The last entry declares what brings the whole archive to 314,572,801 bytes.
    uint64_t others = 0;
    for (const auto& e : bundle_entries("2.1.0"))
        if (e.name != ".vite/manifest.json") others += e.content.size();
    std::string oversized = make_zip(bundle_entries("2.1.0"));
    // If the other entries total N bytes, the patched entry declares 314572801 - N, so the
    // declared sizes sum to 314572801; since the case signs the patched archive, the refusal must
    // come from the declared sizes.
    patch_declared_size(oversized, ".vite/manifest.json", static_cast<uint32_t>(314572801u - others));
    auto without_index = bundle_entries("2.1.0");
    // Drops the first entry; the case expects the content check to refuse what remains as
    // incomplete even though it is correctly signed.
    without_index.erase(without_index.begin());
    auto climbing = bundle_entries("2.1.0");
    climbing.push_back({"../../x.js", "evil"});
    auto absolute = bundle_entries("2.1.0");
    // The absolute entry sits second in the list rather than last.
    absolute.insert(absolute.begin() + 1, {"/tmp/vantrel-abs.js", "evil"});

    struct Case {
        const char* what;
        std::string served;  // the archive served
        std::string signed_; // the archive the signature is made for
        const MinisignKey* signer;
        std::string error;
    } cases[] = {
        {"changed byte", changed, good, nullptr, "signature invalide: "},
        {"other key", good, good, &c.server.other_key, "signature invalide: "},
        {"climbs out", make_zip(climbing), make_zip(climbing), nullptr, "chemin d'archive refusé: ../../x.js"},
        {"absolute", make_zip(absolute), make_zip(absolute), nullptr, "chemin d'archive refusé: /tmp/vantrel-abs.js"},
        {"declares too much", oversized, oversized, nullptr, "archive décompressée hors limite"},
        {"no index.html", make_zip(without_index), make_zip(without_index), nullptr,
         "bundle incomplet ou manifeste invalide, refusé"},
    };
    for (const auto& k : cases) {
        // Signing k.signed_ and then serving k.served under the same path lets a case serve bytes
        // other than those signed; the second put's signature is discarded.
        const std::string sig = c.server.put("/ui/bundle-2.1.0.zip", k.signed_, k.signer);
        c.server.put("/ui/bundle-2.1.0.zip", k.served);
        c.server.peers.set_routes(json::array({manifest_route(manifest("2.1.0", sig, c.url))}));
        auto r = ota_check();
        ASSERT_FALSE(r.ok()) << k.what;
        EXPECT_EQ(r.error().rfind(k.error, 0), 0u) << k.what << ": " << r.error();
        EXPECT_EQ(tree_snapshot(c.ui()), before) << k.what;
        EXPECT_FALSE(fs::exists(c.ui() / "staging")) << k.what;
    }
    // Neither hostile path was written outside the tree: not the climbed-to file under app data
    // nor the absolute one under /tmp.
    EXPECT_FALSE(fs::exists(c.server.peers.home.app_data() / "x.js"));
    EXPECT_FALSE(fs::exists("/tmp/vantrel-abs.js"));
}

// Runs once with a prehashed signature and once with a legacy one; the legacy pass also publishes
// urgent true, so the answer's urgent field follows the flag.
TEST(OtaCheck, AGoodBundleIsStagedForTheNextStartAndAnsweredAtOnceAfterwards) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        Check c;
        install_bundle(c.server.peers.home, "2.0.5");
        write_state_file(c.server.peers.home, R"({"active":"2.0.5","trial":null,"trial_boots":0})");
        const auto entries = bundle_entries("2.1.0", 3);
        c.publish(make_zip(entries), legacy, nullptr, legacy);
        testing::internal::CaptureStderr();
        auto r = ota_check();
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(text_of(r), std::string(R"({"urgent":)") + (legacy ? "true" : "false") + R"(,"ready":true,"version":"2.1.0"})");
        EXPECT_NE(logged.find("[ota] interface v2.1.0 posée, en attente de redémarrage\n"), std::string::npos) << logged;
        // Staging keeps 2.0.5 active, records 2.1.0 as trial with zero boots, unpacks every entry
        // into its bundle folder and removes the staging directory.
        EXPECT_EQ(ota::read_state(), (ota::OtaState{"2.0.5", "2.1.0", 0}));
        for (const auto& e : entries) EXPECT_EQ(read_file(bundle_folder(c.server.peers.home, "2.1.0") / e.name), e.content);
        EXPECT_FALSE(fs::exists(c.ui() / "staging"));

        // Asked again: ready at once, from the state, without a download.
        const size_t downloads = c.server.requests_of("/ui/bundle-2.1.0.zip");
        EXPECT_EQ(downloads, 1u);
        auto again = ota_check();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(text_of(again), text_of(r));
        EXPECT_EQ(c.server.requests_of("/ui/bundle-2.1.0.zip"), downloads);

        // The next start serves it, on trial.
        new_process();
        // resolve_at_boot is called under the managed mutex, as the boot choice runs; choosing a
        // trial counts a boot, so trial_boots goes from 0 to 1.
        const auto served = [] {
            std::lock_guard guard(ota::managed().mutex);
            return ota::resolve_at_boot();
        }();
        EXPECT_EQ(served.version, "2.1.0");
        EXPECT_EQ(ota::read_state().trial_boots, 1u);
    }
}

// The state names 2.1.0 as trial with 2 boots, but its folder has lost index.html: the check
// downloads again, replaces the whole folder so the stray ancien.txt disappears, and resets the
// boot count to 0 with active still null.
TEST(OtaCheck, AStagedVersionWhoseIndexIsGoneIsInstalledAgain) {
    Check c;
    c.publish(make_zip(bundle_entries("2.1.0")));
    install_bundle(c.server.peers.home, "2.1.0");
    write_file(bundle_folder(c.server.peers.home, "2.1.0") / "ancien.txt", "reste de l'ancien dossier");
    fs::remove(bundle_folder(c.server.peers.home, "2.1.0") / "index.html");
    write_state_file(c.server.peers.home, R"({"active":null,"trial":"2.1.0","trial_boots":2})");
    auto r = ota_check();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(c.server.requests_of("/ui/bundle-2.1.0.zip"), 1u);
    EXPECT_FALSE(fs::exists(bundle_folder(c.server.peers.home, "2.1.0") / "ancien.txt"));
    EXPECT_TRUE(fs::exists(bundle_folder(c.server.peers.home, "2.1.0") / "index.html"));
    EXPECT_EQ(ota::read_state(), (ota::OtaState{std::nullopt, "2.1.0", 0}));
}

// With HTTPS_PROXY set, the manifest request goes through the proxy as a CONNECT tunnel and still
// reaches the server exactly once.
TEST(OtaCheck, TheManifestGoesThroughTheEnvironmentsProxy) {
    Check c;
    TinyProxy proxy(c.server.peers.home.home() / "proxy");
    c.server.peers.home.env().set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    c.server.peers.set_routes(json::array({{{"path", "/ui/latest-web.json"}, {"status", 404}}}));
    auto r = ota_check();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(text_of(r), kNothing);
    EXPECT_NE(read_file(proxy.log()).find("CONNECT"), std::string::npos) << read_file(proxy.log());
    EXPECT_EQ(c.server.requests_of("/ui/latest-web.json"), 1u);
}

// VANTREL_TEST_HOSTS maps the update host to port 1 on loopback; the fetch's connection error
// becomes the check's error, prefixed with the manifest-unreachable wording and the host name.
TEST(OtaCheck, AnUnreachableServerIsTheFetchsError) {
    Check c;
    // The update host sent to a port where nothing listens.
    c.server.peers.home.env().set("VANTREL_TEST_HOSTS", update_host() + "=127.0.0.1:1");
    auto r = ota_check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("manifeste injoignable: connexion impossible à " + update_host(), 0), 0u) << r.error();
}
