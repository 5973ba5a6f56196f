#include "spaces/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/appel_pin.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

using namespace vantrel;
namespace fs = std::filesystem;
using spaces::Registry;
using spaces::SpaceEntry;

namespace {

std::vector<fs::path> set_aside_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("spaces.json.corrupt-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

SpaceEntry entry(std::string id, std::optional<std::string> dir) {
    return SpaceEntry{std::move(id), "École", std::move(dir), "2024-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
}

const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

}  // namespace

TEST(SpacesRegistry, FreshFolderGetsTheDefaultRegistry) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    auto strict = spaces::load_registry(app, false);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error(), "backup_scope_changed");
    EXPECT_FALSE(fs::exists(app));

    auto repaired = spaces::load_registry(app, true);
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    const Registry& r = repaired.value();
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.active, "default");
    ASSERT_EQ(r.spaces.size(), 1u);
    EXPECT_EQ(r.spaces[0].name, "Mon école");
    EXPECT_FALSE(r.spaces[0].dir);
    EXPECT_TRUE(std::regex_match(r.spaces[0].created_at, kTimestamp)) << r.spaces[0].created_at;
    EXPECT_EQ(r.spaces[0].last_opened_at, r.spaces[0].created_at);

    const std::string file = test_support::read_file(app / "spaces.json");
    const std::string expected = "{\n  \"version\": 1,\n  \"active\": \"default\",\n  \"spaces\": [\n    {\n"
                                 "      \"id\": \"default\",\n      \"name\": \"Mon école\",\n      \"dir\": null,\n"
                                 "      \"created_at\": \"" + r.spaces[0].created_at + "\",\n"
                                 "      \"last_opened_at\": \"" + r.spaces[0].created_at + "\"\n    }\n  ]\n}";
    EXPECT_EQ(file, expected);
    EXPECT_EQ(file.find("name_custom"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // the root holds sensitive records

    auto again = spaces::load_registry(app, false);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), r);
}

TEST(SpacesRegistry, UnparsableFilesAreSetAsideAndReplaced) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    const std::string good_entry = R"({"id":"a","name":"A","created_at":"t"})";
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"not JSON", "ceci n'est pas du JSON"},
        {"duplicate key", R"({"version":1,"active":"a","active":"a","spaces":[)" + good_entry + "]}"},
        {"duplicate key in an entry", R"({"version":1,"active":"a","spaces":[{"id":"a","id":"b","name":"A","created_at":"t"}]})"},
        {"trailing text", R"({"version":1,"active":"a","spaces":[)" + good_entry + "]} x"},
        {"empty spaces", R"({"version":1,"active":"a","spaces":[]})"},
        {"wrong type", R"({"version":"1","active":"a","spaces":[)" + good_entry + "]}"},
        {"negative version", R"({"version":-1,"active":"a","spaces":[)" + good_entry + "]}"},
        {"missing created_at", R"({"version":1,"active":"a","spaces":[{"id":"a","name":"A"}]})"},
        {"name_custom not a boolean", R"({"version":1,"active":"a","spaces":[{"id":"a","name":"A","created_at":"t","name_custom":1}]})"},
        {"not an object", "[1]"},
    };
    for (const auto& [label, content] : bad) {
        fs::remove_all(app);
        test_support::write_file(app / "spaces.json", content);
        EXPECT_FALSE(spaces::load_registry(app, false).ok()) << label;
        testing::internal::CaptureStderr();
        auto r = spaces::load_registry(app, true);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok()) << label << ": " << r.error();
        EXPECT_EQ(r.value().active, "default") << label;
        auto aside = set_aside_files(app);
        ASSERT_EQ(aside.size(), 1u) << label;
        EXPECT_EQ(test_support::read_file(aside[0]), content) << label;
        EXPECT_EQ(log, "[spaces] registre illisible mis de côté (" + aside[0].filename().string() +
                           ") ; aucune base sur disque, registre par défaut\n")
            << label;
        EXPECT_TRUE(spaces::load_registry(app, false).ok()) << label;
    }
}

TEST(SpacesRegistry, TwoSetAsidesInOneSecondGetACounter) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    // Several rounds within the same second give the plain name, then "-1", "-2"...
    for (int i = 0; i < 3; ++i) {
        test_support::write_file(app / "spaces.json", "{");
        testing::internal::CaptureStderr();
        auto repaired = spaces::load_registry(app, true);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(repaired.ok()) << repaired.error();
    }
    auto aside = set_aside_files(app);
    ASSERT_EQ(aside.size(), 3u);
    std::set<std::string> seconds;
    for (const auto& p : aside) {
        std::smatch m;
        const std::string name = p.filename().string();
        ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(spaces\.json\.corrupt-(\d+)(-(\d+))?)"))) << name;
        seconds.insert(m[1]);
    }
    if (seconds.size() == 1) {  // all within one second: the counter was used
        const std::string base = "spaces.json.corrupt-" + *seconds.begin();
        EXPECT_TRUE(fs::exists(app / base));
        EXPECT_TRUE(fs::exists(app / (base + "-1")));
        EXPECT_TRUE(fs::exists(app / (base + "-2")));
    }
}

TEST(SpacesRegistry, RepairReadPicksTheFirstEntryWithoutWriting) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    const std::string content = R"({"version":2,"active":"ghost","spaces":[)"
                                R"({"id":"a","name":"A","created_at":"t","extra":{"x":1}},)"
                                R"({"id":"b","name":"B","dir":"spaces/b","created_at":"t","last_opened_at":null}]})";
    test_support::write_file(app / "spaces.json", content);
    auto r = spaces::load_registry(app, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().active, "a");
    EXPECT_EQ(r.value().version, 2u);
    EXPECT_EQ(test_support::read_file(app / "spaces.json"), content);
    EXPECT_EQ(spaces::load_registry(app, false).error(), "backup_scope_changed");

    // A save keeps version 2, drops the unknown key, and takes the lease (no strict read). The
    // pin is taken while the registry still reads strictly.
    test_support::write_file(app / "spaces.json", spaces::serialize(Registry{1, "a", {entry("a", std::nullopt)}}));
    auto shared = test_support::hold_pin(app);
    ASSERT_TRUE(shared.ok()) << shared.error();
    test_support::write_file(app / "spaces.json", content);
    auto refused = spaces::save(app, r.value());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "appel_scope_busy");
    EXPECT_EQ(test_support::read_file(app / "spaces.json"), content);
    shared.value().release();
    ASSERT_TRUE(spaces::save(app, r.value()).ok());
    const std::string written = test_support::read_file(app / "spaces.json");
    EXPECT_NE(written.find("\"version\": 2"), std::string::npos);
    EXPECT_EQ(written.find("extra"), std::string::npos);
}

TEST(SpacesRegistry, TheLeaseIsTakenOnlyWhenTheActiveLocationChanges) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    Registry r{1, "a", {entry("a", "spaces/a"), entry("b", "spaces/b")}};
    ASSERT_TRUE(spaces::save(app, r).ok());
    fs::create_directories(app / "spaces/a");
    fs::create_directories(app / "spaces/b");

    auto shared = test_support::hold_pin(app);
    ASSERT_TRUE(shared.ok()) << shared.error();
    r.spaces[0].name = "Autre nom";  // rename of the active space: no lease needed
    r.spaces.push_back(entry("c", "spaces/c"));
    ASSERT_TRUE(spaces::save(app, r).ok());
    EXPECT_TRUE(shared.value().revalidate().ok());

    const std::string before = test_support::read_file(app / "spaces.json");
    Registry switched = r;
    switched.active = "b";
    Registry repointed = r;
    repointed.spaces[0].dir = "spaces/a2";
    for (const auto& changed : {switched, repointed}) {
        auto refused = spaces::save(app, changed);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "appel_scope_busy");
        EXPECT_EQ(test_support::read_file(app / "spaces.json"), before);
    }
    // An unparsable registry is not set aside under a busy lease either.
    test_support::write_file(app / "spaces.json", "{");
    auto busy = spaces::load_registry(app, true);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "appel_scope_busy");
    EXPECT_EQ(test_support::read_file(app / "spaces.json"), "{");
    EXPECT_TRUE(set_aside_files(app).empty());

    test_support::write_file(app / "spaces.json", before);
    const appel_context::Stamp pinned = shared.value().stamp();
    shared.value().release();
    ASSERT_TRUE(spaces::save(app, switched).ok());
    // Switching back does not revive the stamp: the switch voided it.
    ASSERT_TRUE(spaces::save(app, r).ok());
    auto stale = appel_context::pin({app, app}, test_support::active_address(app), pinned);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), "appel_scope_changed");
}

TEST(SpacesRegistry, FileFormatKeepsOptionalKeysAndNonAscii) {
    Registry r{1, "x", {entry("x", std::nullopt)}};
    r.spaces[0].name = "École « Les Tilleuls »";
    const std::string plain = spaces::serialize(r);
    EXPECT_NE(plain.find("\"name\": \"École « Les Tilleuls »\""), std::string::npos);
    EXPECT_NE(plain.find("\"dir\": null"), std::string::npos);
    EXPECT_NE(plain.find("\"last_opened_at\": null"), std::string::npos);
    EXPECT_EQ(plain.find("name_custom"), std::string::npos);
    EXPECT_NE(plain.back(), '\n');
    r.spaces[0].name_custom = true;
    const std::string custom = spaces::serialize(r);
    EXPECT_NE(custom.find("\"last_opened_at\": null,\n      \"name_custom\": true"), std::string::npos);
    auto back = spaces::parse(custom);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

TEST(SpacesRegistry, SpaceFolderRules) {
    const fs::path app = "/data/app";
    struct Case {
        std::optional<std::string> dir;
        std::string expected;  // empty: refused
    } cases[] = {
        {std::nullopt, "/data/app"},
        {"   ", "/data/app"},
        {"spaces/x", "/data/app/spaces/x"},
        {" spaces/x ", "/data/app/spaces/x"},
        {"spaces/./x//", "/data/app/spaces/x"},
        {".cache/x", "/data/app/.cache/x"},
        {"/etc", ""},
        {"spaces/../..", ""},
        {"..", ""},
        {"./spaces/x", ""},
    };
    for (const auto& c : cases) {
        auto r = spaces::space_dir(app, entry("e1", c.dir));
        if (c.expected.empty()) {
            ASSERT_FALSE(r.ok()) << c.dir.value_or("<none>");
            EXPECT_EQ(r.error(), "espace « e1 » : chemin invalide");
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r.value(), fs::path(c.expected)) << c.dir.value_or("<none>");
        }
    }
}

TEST(SpacesRegistry, IdsAndTimestamps) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = spaces::new_space_id();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(text::hex_lower(std::string("\x00\xab\x0f", 3)), "00ab0f");
    EXPECT_EQ(text::hex_lower(""), "");
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(spaces::now_rfc3339(), kTimestamp));
}

TEST(SpacesRegistry, AtomicWriteFailuresLeaveTheTargetIntact) {
    test_support::TempHome home;
    const fs::path dir = home.home() / "w";
    fs::create_directories(dir);
    test_support::write_file(dir / "spaces.json", "ancien");
    test_support::write_file(dir / "spaces.json.tmp", "reste d'une écriture ratée");
    ASSERT_TRUE(spaces::write_atomic(dir / "spaces.json", "nouveau").ok());
    EXPECT_EQ(test_support::read_file(dir / "spaces.json"), "nouveau");
    EXPECT_FALSE(fs::exists(dir / "spaces.json.tmp"));

    fs::create_directories(dir / "spaces.json.tmp");  // the temporary file cannot be created
    auto refused = spaces::write_atomic(dir / "spaces.json", "autre");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("create spaces.json.tmp: ")) << refused.error();
    EXPECT_EQ(test_support::read_file(dir / "spaces.json"), "nouveau");

    auto invalid = spaces::write_atomic(dir / std::string("\xff.json"), "x");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), "chemin de destination invalide");
}

TEST(SpacesRegistry, AnUnreadableRegistryIsReportedNotReplaced) {
    test_support::TempHome home;
    const fs::path app = home.app_data();
    fs::create_directories(app / "spaces.json");  // reading a folder fails
    auto r = spaces::load_registry(app, true);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("lecture de spaces.json impossible : ")) << r.error();
    EXPECT_TRUE(fs::is_directory(app / "spaces.json"));
    EXPECT_EQ(spaces::load_registry(app, false).error(), "backup_scope_changed");
}
