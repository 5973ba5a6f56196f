// The updater plug-in: the release manifest read by the check, the answers of the check against
// the HTTPS test server, the resource table, and the replacement of an executable file. The
// download and installation over a running program are in updater_programs_test.cpp (a copy
// of the command harness is replaced there, never this test program).
#include "plugins/updater_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/invoke.hpp"
#include "support/update_server.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Registers the updater plug-in once per process, then forwards to the shared invoke helper.
Result<json> call(const std::string& name, json args) {
    static const bool registered = [] {
        updater_plugin::register_updater_plugin();
        return true;
    }();
    (void)registered;
    return invoke(name, std::move(args));
}

// The manifest has a linux-x86_64 entry with the given url plus a second platform entry; "urgent"
// is an extra field that only the raw copy of the manifest keeps.
json release_manifest(const std::string& version, const std::string& url = "https://maj/v.bin") {
    return {{"version", version},
            {"notes", "Corrections"},
            {"pub_date", "2026-01-05T10:00:00Z"},
            {"urgent", true},
            {"platforms",
             {{"linux-x86_64", {{"signature", "c2ln"}, {"url", url}}}, {"darwin-aarch64", {{"signature", "x"}, {"url", "y"}}}}}};
}

// A test-server route answering /latest.json with the manifest text as its body.
json latest_route(const json& body) { return {{"path", "/latest.json"}, {"body", body.dump()}}; }

}  // namespace

TEST(UpdaterPlugin, TheReleaseManifestIsNewerOrNothingOrAnError) {
    // release_from_manifest takes the manifest text and the running version; it answers an error,
    // an empty optional when nothing is newer, or the release of this platform.
    auto newer = updater_plugin::release_from_manifest(release_manifest("2.1.0").dump(), "2.0.0");
    ASSERT_TRUE(newer.ok()) << newer.error();
    ASSERT_TRUE(newer.value().has_value());
    EXPECT_EQ(newer.value()->version, "2.1.0");
    EXPECT_EQ(newer.value()->url, "https://maj/v.bin");
    EXPECT_EQ(newer.value()->signature, "c2ln");
    EXPECT_EQ(newer.value()->notes, "Corrections");
    EXPECT_EQ(newer.value()->date, "2026-01-05T10:00:00Z");
    // By the bundle-version rules a pre-release counts as its release.
    for (const char* version : {"2.0.0", "1.9.9", "2.0.0-rc.1"})
        EXPECT_FALSE(updater_plugin::release_from_manifest(release_manifest(version).dump(), "2.0.0").value().has_value())
            << version;
    // "2.1.0-rc.1" counts as 2.1.0, above 2.0.0, so it is offered, whereas "2.0.0-rc.1" counts as
    // 2.0.0, equal to the current version, and is not.
    EXPECT_TRUE(updater_plugin::release_from_manifest(release_manifest("2.1.0-rc.1").dump(), "2.0.0").value().has_value());
    // A missing notes field and a null pub_date both give empty optionals rather than an error.
    json no_notes = release_manifest("3.0.0");
    no_notes.erase("notes");
    no_notes["pub_date"] = nullptr;
    auto plain = updater_plugin::release_from_manifest(no_notes.dump(), "2.0.0");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_FALSE(plain.value()->notes.has_value());
    EXPECT_FALSE(plain.value()->date.has_value());

    json other_platform = release_manifest("2.1.0");
    other_platform["platforms"].erase("linux-x86_64");
    json no_url = release_manifest("2.1.0");
    no_url["platforms"]["linux-x86_64"].erase("url");
    // Each case fixes only the start of the message; for "<html>" the parser's own text after the
    // prefix is left unchecked.
    struct Case {
        std::string body, error;
    } cases[] = {
        {other_platform.dump(), "aucune publication pour linux-x86_64"},
        {no_url.dump(), "manifeste de mise à jour illisible: missing field `url`"},
        {release_manifest("deux").dump(), "manifeste de mise à jour illisible: version illisible : deux"},
        {R"({"version":"2.1.0","version":"2.2.0","platforms":{}})",
         "manifeste de mise à jour illisible: duplicate field `version`"},
        {R"({"version":"2.1.0"})", "manifeste de mise à jour illisible: missing field `platforms`"},
        {"<html>", "manifeste de mise à jour illisible: "},
    };
    for (const auto& c : cases) {
        auto r = updater_plugin::release_from_manifest(c.body, "2.0.0");
        ASSERT_FALSE(r.ok()) << c.body;
        // rfind from position 0 matches only at the start, so this is a starts-with test.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
}

TEST(UpdaterPlugin, CheckAnswersTheReleaseKeptUnderItsResourceId) {
    UpdateServer server;
    const json manifest = release_manifest("2.1.0");
    // set_routes replaces whatever routes the server had before.
    server.peers.set_routes(json::array({latest_route(manifest)}));
    auto r = call("plugin:updater|check", json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    const auto text = bridge::json_text_of(r.value());
    ASSERT_TRUE(text.has_value());
    // ordered_json keeps the order of the keys, so the key list below also checks that rid comes
    // first and rawJson last.
    const auto answer = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rid", "version", "currentVersion", "date", "body", "rawJson"}));
    EXPECT_EQ(answer["version"], "2.1.0");
    EXPECT_EQ(answer["currentVersion"], "2.0.0");
    EXPECT_EQ(answer["date"], "2026-01-05T10:00:00Z");
    EXPECT_EQ(answer["body"], "Corrections");
    // rawJson carries the whole manifest, including fields such as urgent that the release itself
    // does not keep.
    EXPECT_EQ(json::parse(answer["rawJson"].dump()), manifest);
    EXPECT_EQ(answer["rawJson"]["urgent"], true);
    const uint32_t rid = answer["rid"].get<uint32_t>();
    // The rid names a resource holding the release; find_as answers it typed as a Release.
    ASSERT_NE(resources::find_as<updater_plugin::Release>(rid), nullptr);

    // Closing forgets it; a second close has nothing left to close.
    EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}).value(), json());
    EXPECT_EQ(resources::find(rid), nullptr);
    auto twice = call("plugin:resources|close", {{"rid", rid}});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "ressource " + std::to_string(rid) + " inconnue");
    // With the resource closed, download_and_install fails with the same unknown-resource message
    // as the second close.
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}}).error(),
              "ressource " + std::to_string(rid) + " inconnue");
    EXPECT_EQ(call("plugin:updater|download_and_install", json::object()).error(),
              "invalid args `rid` for command `download_and_install`: missing field `rid`");
    // Only the one check fetched /latest.json, and its User-Agent names the running version 2.0.0.
    EXPECT_EQ(server.requests_of("/latest.json"), 1u);
    EXPECT_EQ(server.peers.requests().front()["headers"]["User-Agent"], "Vantrel/2.0.0 (updater)");
}

TEST(UpdaterPlugin, CheckAnswersNullOrTheTextsTheUpdateScreensRecognise) {
    UpdateServer server;
    struct Case {
        const char* what;
        json routes;
        std::optional<std::string> error_prefix;  // none: null
    } cases[] = {
        {"no content", json::array({{{"path", "/latest.json"}, {"status", 204}}}), std::nullopt},
        {"same version", json::array({latest_route(release_manifest("2.0.0"))}), std::nullopt},
        {"server error", json::array({{{"path", "/latest.json"}, {"status", 500}}}),
         "manifeste de mise à jour indisponible (HTTP 500)"},
        {"body not readable",
         json::array({{{"path", "/latest.json"}, {"body", release_manifest("2.1.0").dump()}, {"compress", "gzip"}}}),
         "error decoding response body"},
    };
    for (const auto& c : cases) {
        // One server serves all cases; each case swaps in its own routes.
        server.peers.set_routes(c.routes);
        auto r = call("plugin:updater|check", json::object());
        if (c.error_prefix) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().rfind(*c.error_prefix, 0), 0u) << c.what << ": " << r.error();
        } else {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
            EXPECT_EQ(r.value(), json()) << c.what;
        }
    }
    // A proxy text that cannot be parsed is refused with its own message.
    EXPECT_EQ(call("plugin:updater|check", {{"proxy", "pas un proxy"}}).error(), "proxy HTTP invalide");
    // The update host is redirected to port 1 of the loopback address, where the test expects the
    // connection to fail, and the error reports the failed send.
    server.peers.home.env().set("VANTREL_TEST_HOSTS", update_host() + "=127.0.0.1:1");
    auto unreachable = call("plugin:updater|check", json::object());
    ASSERT_FALSE(unreachable.ok());
    EXPECT_NE(unreachable.error().find("error sending request"), std::string::npos) << unreachable.error();
}

TEST(UpdaterPlugin, CheckGoesThroughTheProxyItIsGiven) {
    UpdateServer server;
    server.peers.set_routes(json::array({latest_route(release_manifest("2.1.0"))}));
    // The proxy writes its log in a folder under the test home.
    TinyProxy proxy(server.peers.home.home() / "proxy");
    auto r = call("plugin:updater|check",
                  {{"proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}, {"timeout", 60000}});
    ASSERT_TRUE(r.ok()) << r.error();
    // HTTPS through an HTTP proxy opens a CONNECT tunnel, so CONNECT in the proxy's log shows the
    // request went through it.
    EXPECT_NE(read_file(proxy.log()).find("CONNECT"), std::string::npos) << read_file(proxy.log());
    const uint32_t rid = nlohmann::json::parse(*bridge::json_text_of(r.value()))["rid"].get<uint32_t>();
    // The release keeps the proxy URL the check used, exactly as given.
    EXPECT_EQ(resources::find_as<updater_plugin::Release>(rid)->proxy,
              "http://127.0.0.1:" + std::to_string(proxy.port()));
    // Closing the resource keeps the release from outliving this test.
    resources::close(rid);
}

TEST(UpdaterPlugin, AnExecutableIsReplacedWhole) {
    TempHome home;
    const fs::path exe = home.home() / "app" / "vantrel";
    write_file(exe, "ancien programme");
    // The old file has no execute bit, yet the installed one ends up 0755, so the mode is set by
    // the install, not copied from the old file.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(updater_plugin::install_executable("nouveau programme", exe).ok());
    EXPECT_EQ(read_file(exe), "nouveau programme");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The install uses the sibling vantrel.tmp, and it must not remain after a success.
    EXPECT_FALSE(fs::exists(home.home() / "app" / "vantrel.tmp"));

    // A folder where nothing can be written: a French error, the program untouched.
    const fs::path blocked = home.home() / "app" / "vantrel.tmp";
    // A non-empty folder at the temporary name stops the install, and the existing program keeps
    // its content.
    fs::create_directories(blocked / "occupé");
    auto r = updater_plugin::install_executable("troisième", exe);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("installation de la mise à jour impossible dans " + exe.parent_path().string() + " : ", 0),
              0u)
        << r.error();
    EXPECT_EQ(read_file(exe), "nouveau programme");
    const fs::path nowhere = home.home() / "fichier" / "vantrel";
    // The would-be parent folder is a regular file, so the target's folder cannot exist and the
    // install fails.
    write_file(home.home() / "fichier", "un fichier, pas un dossier");
    EXPECT_FALSE(updater_plugin::install_executable("x", nowhere).ok());
}
