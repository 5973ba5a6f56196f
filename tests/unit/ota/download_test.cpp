// The pieces of the bundle update check that need no server: reading the manifest of a
// response, and unpacking an archive held in memory into a folder.
#include <gtest/gtest.h>

#include "ota/download.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using ota::download::WebManifest;

namespace fs = std::filesystem;

// Status 200 and status 203 are both parsed. Unknown fields such as extra are ignored, and a
// missing urgent reads as false.
TEST(OtaManifest, StatusesAndTextsAsTheCheckReadsThem) {
    const std::string full =
        R"({"version":"2.1.0","urgent":true,"min_engine":"2.0.0","url":"https://x/b.zip","signature":"c2ln","extra":[1]})";
    auto read = ota::download::manifest_from_response(200, full);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read.value(), (WebManifest{"2.1.0", true, "2.0.0", "https://x/b.zip", "c2ln"}));
    auto without_urgent = ota::download::manifest_from_response(
        203, R"({"version":"2.1.0","min_engine":"2.0.0","url":"https://x","signature":"s"})");
    ASSERT_TRUE(without_urgent.ok());
    EXPECT_FALSE(without_urgent.value()->urgent);
    // 404 and 410 mean there is no update, not a failure. The result is ok with an empty optional,
    // whatever the body holds.
    for (uint16_t gone : {404, 410}) {
        auto none = ota::download::manifest_from_response(gone, "<html>");
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none.value().has_value());
    }
    // Any other status fails with a message naming it, even a 301 with a valid body. On a 200, bad
    // JSON fails with the parser's message about the field or type.
    struct Case {
        uint16_t status;
        std::string body, error;
    } cases[] = {
        {500, full, "manifeste indisponible (HTTP 500)"},
        {301, full, "manifeste indisponible (HTTP 301)"},
        {403, "", "manifeste indisponible (HTTP 403)"},
        {200, R"({"version":"2.1.0","url":"https://x","signature":"s"})", "manifeste illisible: missing field `min_engine`"},
        {200, R"({"version":"2.1.0","min_engine":"2.0.0","min_engine":"2.0.0","url":"u","signature":"s"})",
         "manifeste illisible: duplicate field `min_engine`"},
        {200, R"({"version":2,"min_engine":"2.0.0","url":"u","signature":"s"})",
         "manifeste illisible: invalid type: integer `2`, expected a string"},
        {200, R"({"version":"2.1.0","urgent":"oui","min_engine":"2.0.0","url":"u","signature":"s"})",
         "manifeste illisible: invalid type: string \"oui\", expected a boolean"},
        {200, "[]", "manifeste illisible: invalid type: sequence, expected struct WebManifest"},
    };
    for (const auto& c : cases) {
        auto r = ota::download::manifest_from_response(c.status, c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error(), c.error);
    }
    // Anything but white space after the object, or no JSON at all: the reader's message.
    for (std::string body : {full + " x", full + "{}", std::string("{"), std::string("")}) {
        // Only the "manifeste illisible: " prefix is checked, because the rest of the message
        // comes from the JSON reader.
        auto r = ota::download::manifest_from_response(200, body);
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error().rfind("manifeste illisible: ", 0), 0u) << r.error();
    }
    // Trailing white space after the object is accepted.
    EXPECT_TRUE(ota::download::manifest_from_response(200, full + " \n\t").ok());
}

// Nested folders are created on the way to an entry. An entry ending in / becomes an empty folder.
// The name given in code page 437 bytes is written under the UTF-8 name checked below. The
// bundle's .vite/manifest.json ends up a regular file.
TEST(OtaExtract, EntriesBecomeRegularFilesInsideTheDestination) {
    TempHome home;
    const fs::path dest = home.home() / "staging";
    fs::create_directories(dest);
    auto entries = bundle_entries("2.1.0");
    entries.push_back({"vide/", ""});
    entries.push_back({"profond/a/b/c.txt", "c", true});
    entries.push_back({"\x82t\x82.txt", "cp437"});
    ASSERT_TRUE(ota::download::extract_into(make_zip(entries), dest).ok());
    EXPECT_EQ(read_file(dest / "assets" / "app.css"), "body{}");
    EXPECT_EQ(read_file(dest / "profond" / "a" / "b" / "c.txt"), "c");
    EXPECT_EQ(read_file(dest / "\xc3\xa9t\xc3\xa9.txt"), "cp437");
    EXPECT_TRUE(fs::is_directory(dest / "vide"));
    EXPECT_TRUE(fs::is_regular_file(dest / ".vite" / "manifest.json"));
}

// Each refusal's message starts with a fixed text, followed by the offending entry or path. An
// entry a/b that needs a folder where the file a already stands fails at mkdir of dest/a.
TEST(OtaExtract, RefusalsNameTheirEntry) {
    TempHome home;
    const fs::path dest = home.home() / "d" / "staging";
    fs::create_directories(dest);
    std::string oversized = make_zip({{"index.html", "x"}, {"gros.bin", "y"}});
    // patch_declared_size rewrites the size the archive declares for gros.bin, so the two entries
    // declare 314,572,801 bytes. That is one over the limit, and the archive is refused as too
    // large.
    patch_declared_size(oversized, "gros.bin", 314572800u);  // 1 + 314,572,800 declared in all
    std::string at_the_limit = make_zip({{"gros.bin", "y"}});
    patch_declared_size(at_the_limit, "gros.bin", 314572800u);
    struct Case {
        const char* what;
        std::string archive, error;
    } cases[] = {
        {"climbs out", make_zip({{"index.html", "x"}, {"../../x.js", "evil"}}), "chemin d'archive refusé: ../../x.js"},
        {"absolute", make_zip({{"/tmp/abs.js", "evil"}}), "chemin d'archive refusé: /tmp/abs.js"},
        {"declared too much", oversized, "archive décompressée hors limite"},
        {"not a zip", "PK pas vraiment", "archive illisible: "},
        {"file where a folder is needed", make_zip({{"a", "x"}, {"a/b", "y"}}), "mkdir " + (dest / "a").string() + ": "},
    };
    // Each case gets a fresh, empty dest, so files left by the previous case cannot cause or hide
    // a failure.
    for (const auto& c : cases) {
        fs::remove_all(dest);
        fs::create_directories(dest);
        auto r = ota::download::extract_into(c.archive, dest);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
        // dest is home/d/staging, so ../../x.js would resolve to home/x.js. That file, and the
        // absolute path, must not exist after any refusal.
        EXPECT_FALSE(fs::exists(home.home() / "x.js"));
        EXPECT_FALSE(fs::exists("/tmp/abs.js"));
    }
    // Exactly the limit passes the count; the entry then fails its own size check when read.
    fs::remove_all(dest);
    fs::create_directories(dest);
    // at_the_limit declares exactly 314,572,800 bytes in total, so the size count passes.
    // Extraction then fails with a message starting "lecture " and the entry's path.
    auto r = ota::download::extract_into(at_the_limit, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("lecture " + (dest / "gros.bin").string() + ": ", 0), 0u) << r.error();
}
