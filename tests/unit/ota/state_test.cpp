/*
 * Tests the OTA pieces that live on disk: parsing and comparing version strings, the JSON state
 * kept at app data "ui/state.json", bundle folder names and manifest checks, and the choice
 * resolve_at_boot makes at each start. Every test works inside a TempHome, so each path under
 * app_data() belongs to that test alone. The OtaBoot fixture also calls new_process() around each
 * test so process-wide state starts fresh. The boot tests run write_state, then start(), then
 * read_state to see what was served, what was logged and what the start wrote back.
 */
#include "ota/state.hpp"

#include <gtest/gtest.h>

#include "ota/bundle.hpp"
#include "ota/version.hpp"
#include "support/bundle_fixture.hpp"
#include "util/text.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;

TEST(OtaVersion, ParseTable) {
    using T = ota::VersionTriple;
    const std::pair<const char*, std::optional<T>> cases[] = {
        {"1.2.3", T{1, 2, 3}},
        {"01.02.003", T{1, 2, 3}},
        {"1.2.3.4", T{1, 2, 3}},
        {"1.2.3.x", T{1, 2, 3}},
        {"+1.2.3", T{1, 2, 3}},
        {"1.2.3-beta.1", T{1, 2, 3}},
        {"1.2.3-", T{1, 2, 3}},
        {"4294967295.0.1", T{4294967295u, 0, 1}},
        {"1.2", std::nullopt},
        {"1", std::nullopt},
        {"1..3", std::nullopt},
        {"a1.2.3", std::nullopt},
        {"1.2.3+build", std::nullopt},
        {"1.2-3.4", std::nullopt},
        {"-1.2.3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"1.2.", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"++1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    // The text goes into the failure message inside quotes, so the empty and whitespace cases stay
    // recognisable.
    for (const auto& [text, expected] : cases) EXPECT_EQ(ota::parse_version(text), expected) << '"' << text << '"';
}

// Only the three numbers are compared, so "2.0.0-beta" and "2.0.0-rc.1" count as 2.0.0 in both
// directions. Each number is compared as a number: 2.10.0 is above 2.9.9 even though "1" sorts
// before "9". An unparseable side on either end gives false, even when it is only the minimum
// ("2.0").
TEST(OtaVersion, ComparisonIgnoresSuffixesAndRefusesUnparseable) {
    EXPECT_TRUE(ota::version_at_least("2.0.0-beta", "2.0.0"));
    EXPECT_TRUE(ota::version_at_least("2.0.0", "2.0.0-rc.1"));
    EXPECT_TRUE(ota::version_at_least("2.10.0", "2.9.9"));
    EXPECT_FALSE(ota::version_at_least("1.9.0", "2.0.0"));
    EXPECT_FALSE(ota::version_at_least("2.0.0", "2.0.1"));
    EXPECT_FALSE(ota::version_at_least("x", "2.0.0"));
    EXPECT_FALSE(ota::version_at_least("2.0.0", "2.0"));
}

// The expected text fixes two-space indentation, the key order active, trial, trial_boots, null
// for an absent string and no trailing newline. The missing ".tmp" sibling shows that the
// temporary file used to commit the write does not stay behind.
TEST(OtaState, WrittenPrettyInKeyOrderAndReadBack) {
    TempHome home;
    ASSERT_TRUE(ota::write_state({std::nullopt, "2.1.0", 2}).ok());
    EXPECT_EQ(read_text(home.app_data() / "ui" / "state.json"),
              "{\n  \"active\": null,\n  \"trial\": \"2.1.0\",\n  \"trial_boots\": 2\n}");
    EXPECT_FALSE(fs::exists(home.app_data() / "ui" / "state.json.tmp"));
    EXPECT_EQ(ota::read_state(), (ota::OtaState{std::nullopt, "2.1.0", 2}));
}

// Missing keys take their defaults ({} gives OtaState{} with trial_boots 0), unknown keys are
// ignored and null is accepted for the strings. The parse fails on a duplicate key, a wrong type,
// a negative count, a count above 32 bits, 1.0 for a count, trailing text, a non-object or empty
// text.
TEST(OtaState, ReadingIsLenientAboutAbsenceAndStrictAboutShape) {
    const std::pair<const char*, std::optional<ota::OtaState>> cases[] = {
        {R"({})", ota::OtaState{}},
        {R"({"trial":"2.1.0","extra":[1]})", ota::OtaState{std::nullopt, "2.1.0", 0}},
        {R"({"active":"2.0.1","trial":null,"trial_boots":4294967295})", ota::OtaState{"2.0.1", std::nullopt, 4294967295u}},
        {R"({"active":"2.0.1","active":"2.0.2"})", std::nullopt},
        {R"({"active":2})", std::nullopt},
        {R"({"trial_boots":-1})", std::nullopt},
        {R"({"trial_boots":4294967296})", std::nullopt},
        {R"({"trial_boots":1.0})", std::nullopt},
        {R"({"active":"2.0.1"} x)", std::nullopt},
        {R"([])", std::nullopt},
        {"", std::nullopt},
    };
    // Each case is checked twice: as text through parse_state, then as a file read through
    // read_state in a fresh home. A file that does not parse must read as the default OtaState
    // rather than as an error.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ota::parse_state(text), expected) << text;
        TempHome home;
        write_state_file(home, text);
        EXPECT_EQ(ota::read_state(), expected.value_or(ota::OtaState{})) << text;
    }
}

TEST(OtaState, WriteFailuresAreReported) {
    TempHome home;
    // A regular file sitting where the "ui" directory belongs makes the directory creation fail.
    write_file(home.app_data() / "ui", "un fichier à la place du dossier");
    auto r = ota::write_state({});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("create ui dir: ")) << r.error();

    TempHome other;
    fs::create_directories(other.app_data() / "ui" / "state.json");  // a folder: the rename fails
    r = ota::write_state({});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("commit state: ")) << r.error();

    // "\xff" on its own is not valid UTF-8, so serialization fails before anything touches the
    // disk.
    EXPECT_TRUE(ota::state_text({std::string("\xff"), std::nullopt, 0}).error().starts_with("serialize state: "));
}

// bundle_dir accepts only one plain path component. Empty names, ".", ".." and any name containing
// '/' are refused, so no name can point outside "ui/bundles".
TEST(OtaBundle, FolderNamesNeverLeaveTheBundlesFolder) {
    TempHome home;
    for (const char* bad : {"", ".", "..", "../2.1.0", "2.1.0/..", "a/b"}) {
        auto r = ota::bundle_dir(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
    // The explicit length of 7 keeps the embedded NUL and the "x" after it, so the name is not cut
    // short at "2.1.0". It must still be refused.
    EXPECT_FALSE(ota::bundle_dir(std::string("2.1.0\0x", 7)).ok());
    EXPECT_EQ(ota::bundle_dir("2.1.0").value(), home.app_data() / "ui" / "bundles" / "2.1.0");
}

// bundle_is_usable requires an "index.html" entry whose isEntry is the boolean true. Every file
// named under file, css and assets must exist, and every key named under imports must be another
// manifest entry. These fields must be arrays of strings, and every top-level value must be an
// object. Each path must be relative, with no "./" prefix, no absolute form and no escape through
// "..". Malformed JSON and a non-object manifest are refused.
TEST(OtaBundle, UsabilityFollowsTheManifest) {
    TempHome home;
    // outside.js really exists at ui/outside.js, so the "../../outside.js" case fails because the
    // path leaves the bundle, not because the file is missing.
    write_file(home.app_data() / "ui" / "outside.js", "// hors du bundle");
    const std::pair<const char*, bool> cases[] = {
        {R"({"index.html":{"file":"assets/app.js","isEntry":true,"css":["assets/app.css"]}})", true},
        {R"({"index.html":{"file":"assets/app.js","isEntry":true,"imports":["_dep"]},"_dep":{"file":"assets/app.css"}})",
         true},
        {R"({"index.html":{"file":"assets/app.js","isEntry":"true"}})", false},
        {R"({"index.html":{"file":"assets/app.js"}})", false},
        {R"({"main.js":{"file":"assets/app.js","isEntry":true}})", false},
        {R"({"index.html":{"file":"assets/app.js","isEntry":true,"css":["assets/missing.css"]}})", false},
        {R"({"index.html":{"file":"assets/app.js","isEntry":true,"assets":["assets/missing.png"]}})", false},
        {R"({"index.html":{"file":"assets/app.js","isEntry":true,"css":"assets/app.css"}})", false},
        {R"({"index.html":{"file":"assets/app.js","isEntry":true,"imports":["_absent"]}})", false},
        {R"({"index.html":{"file":"assets/app.js","isEntry":true,"dynamicImports":[1]}})", false},
        {R"({"index.html":{"file":"assets/app.js","isEntry":true},"x":"assets/app.js"})", false},
        {R"({"index.html":{"file":"../../outside.js","isEntry":true}})", false},
        {R"({"index.html":{"file":"./assets/app.js","isEntry":true}})", false},
        {R"({"index.html":{"file":"/etc/hostname","isEntry":true}})", false},
        {R"([])", false},
        {R"({"index.html":)", false},
    };
    for (const auto& [manifest, usable] : cases) {
        // Each case installs version 2.1.0 again with its own manifest before the check.
        const auto dir = install_bundle(home, "2.1.0", manifest);
        EXPECT_EQ(ota::bundle_is_usable(dir), usable) << manifest;
    }
    // With its default manifest the bundle is usable; removing index.html makes it unusable even
    // though the manifest is unchanged.
    const auto dir = install_bundle(home, "2.1.0");
    fs::remove(dir / "index.html");
    EXPECT_FALSE(ota::bundle_is_usable(dir));
}

class OtaBoot : public ::testing::Test {
protected:
    // new_process runs both before and after each test, so process-wide OTA state from one test
    // cannot reach the next.
    void SetUp() override { new_process(); }
    void TearDown() override { new_process(); }

    // One start of the process: the boot choice and what it wrote on standard error.
    std::pair<ota::ServedBundle, std::string> start() {
        ::testing::internal::CaptureStderr();
        auto choice = ota::resolve_at_boot();
        return {choice, ::testing::internal::GetCapturedStderr()};
    }

    TempHome home;
};

// With no state file the start serves the embedded interface, logs nothing and creates no "ui"
// directory, so a plain start only reads.
TEST_F(OtaBoot, NoStateServesTheEmbeddedInterfaceSilently) {
    auto [choice, log] = start();
    EXPECT_EQ(choice, ota::ServedBundle::embedded());
    EXPECT_EQ(log, "");
    EXPECT_FALSE(fs::exists(home.app_data() / "ui"));
}

// Each start served from the trial increments trial_boots and stores it: 0 becomes 1 and the trial
// is served, 1 becomes 2 and it is served again. The third start finds 2, deletes the bundle
// folder and resets the state.
TEST_F(OtaBoot, TrialIsServedTwiceThenAbandonedAtTheThirdStart) {
    const auto dir = install_bundle(home, "2.1.0");
    ASSERT_TRUE(ota::write_state({std::nullopt, "2.1.0", 0}).ok());
    for (uint32_t boots = 1; boots <= 2; ++boots) {
        auto [choice, log] = start();
        EXPECT_EQ(choice, (ota::ServedBundle{dir, "2.1.0"}));
        EXPECT_EQ(log, "[ota] interface servie depuis le disque : v2.1.0\n");
        EXPECT_EQ(ota::read_state(), (ota::OtaState{std::nullopt, "2.1.0", boots}));
    }
    auto [choice, log] = start();
    EXPECT_EQ(choice, ota::ServedBundle::embedded());
    EXPECT_EQ(log, "[ota] bundle 2.1.0 abandonné : 2 démarrages sans signal de vie\n");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(ota::read_state(), ota::OtaState{});
}

// Abandoning the trial falls back to the active bundle rather than to the embedded interface. The
// state keeps the active version and clears trial and trial_boots, and both log lines appear in
// that order.
TEST_F(OtaBoot, AbandonedTrialLeavesTheActiveBundleToServe) {
    const auto active = install_bundle(home, "2.0.1");
    install_bundle(home, "2.1.0");
    ASSERT_TRUE(ota::write_state({"2.0.1", "2.1.0", 2}).ok());
    auto [choice, log] = start();
    EXPECT_EQ(choice, (ota::ServedBundle{active, "2.0.1"}));
    EXPECT_EQ(log,
              "[ota] bundle 2.1.0 abandonné : 2 démarrages sans signal de vie\n"
              "[ota] interface servie depuis le disque : v2.0.1\n");
    EXPECT_EQ(ota::read_state(), (ota::OtaState{"2.0.1", std::nullopt, 0}));
}

// The embedded interface is 2.0.0 according to the log text. "1.9.0" is older and "2.0" does not
// parse, so each of these folders is deleted and the state cleared. "2.0.0-rc.1" compares equal to
// 2.0.0, so it is served.
TEST_F(OtaBoot, OlderOrUnparseableCandidateIsPurged) {
    for (const char* version : {"1.9.0", "2.0"}) {
        const auto dir = install_bundle(home, version);
        ASSERT_TRUE(ota::write_state({version, std::nullopt, 0}).ok());
        auto [choice, log] = start();
        EXPECT_EQ(choice, ota::ServedBundle::embedded());
        EXPECT_EQ(log, text::fill("[ota] bundle v{} plus ancien que l'interface embarquée v2.0.0 : purgé, repli sur "
                                  "l'embarqué\n",
                                  {version}));
        EXPECT_FALSE(fs::exists(dir)) << version;
        EXPECT_EQ(ota::read_state(), ota::OtaState{});
    }
    const auto rc = install_bundle(home, "2.0.0-rc.1");
    ASSERT_TRUE(ota::write_state({"2.0.0-rc.1", std::nullopt, 0}).ok());
    EXPECT_EQ(start().first, (ota::ServedBundle{rc, "2.0.0-rc.1"}));
}

// An unusable trial is refused but its folder is kept. The whole state is cleared, including the
// active "2.0.1", which has no installed folder here.
TEST_F(OtaBoot, UnusableCandidateIsRefusedAndKept) {
    const auto dir = install_bundle(
        home, "2.1.0", R"({"index.html":{"file":"assets/app.js","isEntry":true,"css":["assets/absent.css"]}})");
    ASSERT_TRUE(ota::write_state({"2.0.1", "2.1.0", 0}).ok());
    auto [choice, log] = start();
    EXPECT_EQ(choice, ota::ServedBundle::embedded());
    EXPECT_EQ(log, "[ota] bundle v2.1.0 inexploitable, repli sur l'embarqué\n");
    EXPECT_TRUE(fs::exists(dir / ".vite" / "manifest.json"));
    EXPECT_EQ(ota::read_state(), ota::OtaState{});
}

TEST_F(OtaBoot, VersionsThatAreNoFolderNameTouchNothingOutside) {
    // "2.1.0./.." parses as 2.1.0 but holds a separator; ".." does not parse at all.
    write_file(home.app_data() / "ui" / "bundles" / "keep.txt", "garde");
    install_bundle(home, "2.1.0");
    // With trial_boots 0 the bundle would be served and with 2 it would be deleted. Neither
    // happens for these names: keep.txt and the real 2.1.0 folder survive, and state.json still
    // exists.
    for (uint32_t boots : {0u, 2u})
    for (const char* version : {"2.1.0./..", "2.1.0./../2.1.0", ".."}) {
        ASSERT_TRUE(ota::write_state({std::nullopt, version, boots}).ok());
        auto [choice, log] = start();
        EXPECT_EQ(choice, ota::ServedBundle::embedded()) << version;
        EXPECT_TRUE(fs::exists(home.app_data() / "ui" / "bundles" / "keep.txt")) << version;
        EXPECT_TRUE(fs::exists(home.app_data() / "ui" / "bundles" / "2.1.0" / "index.html")) << version;
        EXPECT_TRUE(fs::exists(home.app_data() / "ui" / "state.json"));
    }
}
