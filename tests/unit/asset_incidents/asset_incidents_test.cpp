/*
 * Tests the asset-failure record: observe_at classifies a failed asset request (path, phase, I/O
 * error, two flags, versions) and writes it to a JSON store under the app data folder. pending
 * lists the open incidents from that store, and the asset_incidents_read and asset_incidents_ack
 * commands read and clear them. Fixed millisecond timestamps drive the once-a-day deduplication,
 * the hourly and daily rates and the three-slot pending limit. A store of any other shape is left
 * byte for byte, and both commands then answer asset_diagnostic_unavailable.
 */
#include "asset_incidents/asset_incidents.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/bundle_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;
namespace ai = asset_incidents;
using commands::Json;

namespace {

// Times in milliseconds: HOUR is 3,600,000 and DAY 86,400,000.
constexpr uint64_t T0 = 1'700'000'000'000;
constexpr uint64_t HOUR = 3'600'000;
constexpr uint64_t DAY = 24 * HOUR;

// Observes one failure with no I/O error and both flags true. The defaults give module other_js,
// phase disk_missing and UI version 2.0.0.
void fail_at(uint64_t at, const std::string& path = "/assets/index-D-NgJu15.js", const std::string& ui = "2.0.0",
             std::string_view phase = "disk_missing") {
    ai::observe_at(at, path, phase, std::nullopt, true, true, ui);
}

// Runs a row of commands::table() directly through commands::execute; a name with no row gives the
// error "absent du tableau".
Result<Json> command(std::string_view name, Json args = Json::object()) {
    for (const auto& row : commands::table())
        if (row.name == name) return commands::execute(row, bridge::Invocation{std::string(name), args, {"main", true}});
    return err("absent du tableau");
}

// Ids of the pending incidents in stored order; value() is taken unchecked, so the store must
// read.
std::vector<uint64_t> pending_ids() {
    std::vector<uint64_t> ids;
    const auto list = ai::pending(*ai::path()).value();
    for (const auto& i : list) ids.push_back(i.id);
    return ids;
}

class AssetIncidents : public ::testing::Test {
protected:
    fs::path store() const { return home.app_data() / "ui" / "asset-incidents.json"; }
    TempHome home;
};

}  // namespace

// The first write holds the full compact text. The history key joins module, phase, I/O kind, OS
// code, both flags and both versions with |, and next_id equals the id just issued. No .tmp file
// remains afterwards.
TEST_F(AssetIncidents, FirstIncidentCreatesTheStoreCompactInKeyOrder) {
    ai::observe_at(T0, "/assets/settingsView-DFLYffzS.js", "disk_read",
                   ai::IoError::from(std::error_code(EACCES, std::system_category())), true, true, "2.1.0");
    EXPECT_EQ(read_text(store()),
              R"({"schema":1,"next_id":1,"history":[{"key":"settings|disk_read|permission_denied|13|true|true|2.0.0|2.1.0","at":1700000000000}],)"
              R"("pending":[{"id":1,"emitted_ms":1700000000000,"engine_version":"2.0.0","ui_version":"2.1.0","module":"settings",)"
              R"("phase":"disk_read","io_kind":"permission_denied","os_code":13,"fallback":true,"from_disk":true}]})");
    EXPECT_FALSE(fs::exists(home.app_data() / "ui" / "asset-incidents.tmp"));

    auto listed = command("asset_incidents_read");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0]["io_kind"], "permission_denied");
    EXPECT_EQ(listed.value()[0]["id"], 1);
}

TEST_F(AssetIncidents, OnlyTopLevelScriptsAndStyleSheetsAreRecorded) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/assets/settingsView-DFLYffzS.js", "settings"},
        {"assets/settingsView-DFLYffzS.js", "settings"},
        {"/assets/backupSecretSetup-DdCS47GF.js", "backup"},
        {"/assets/pilotageView-Ba3mRYi0.js", "evaluations"},
        {"/assets/index-kdJuulUe.css", "other_css"},
        {"/assets/index-D-NgJu15.js", "other_js"},
        {"/assets/settingsView-.js", "settings"},
        {"/assets/settingsView.js", "other_js"},
        {"/assets/inter-tight-latin-ext-BIlDi9F-.woff2", std::nullopt},
        {"/index.html", std::nullopt},
        {"/assets/sub/app.js", std::nullopt},
        {"/assets/a b.js", std::nullopt},
        {"/x/assets/app.js", std::nullopt},
        {"/assets/" + std::string(178, 'a') + ".js", std::nullopt},
        {"/assets/" + std::string(177, 'a') + ".js", "other_js"},
    };
    // A fresh TempHome per path gives each case an empty store, so the hourly limit cannot drop
    // later cases. Only names directly under assets ending in .js or .css count, with or without
    // the leading slash; 177 a's plus .js is recorded, 178 is not. The prefix before the dash
    // picks the module, and a name with no dash falls back to other_js.
    for (const auto& [path, module] : cases) {
        TempHome fresh;
        fail_at(T0, path);
        auto list = ai::pending(*ai::path()).value();
        ASSERT_EQ(list.size(), module ? 1u : 0u) << path;
        if (module) {
            EXPECT_EQ(list[0].module, *module) << path;
        }
    }
}

// An invalid UI version such as 2.1.0-beta is stored as unknown, not refused. No I/O error reads
// as not_found with code 0, while EIO becomes other and keeps its OS code.
TEST_F(AssetIncidents, CauseAndVersionsAreClassified) {
    fail_at(T0, "/assets/a.js", "2.1.0-beta");
    ai::observe_at(T0 + 1, "/assets/b.js", "response_build", ai::IoError::invalid_input(), false, true, "2.1.0");
    ai::observe_at(T0 + 2, "/assets/c.js", "disk_read", ai::IoError::from(std::error_code(EIO, std::system_category())),
                   true, true, "9999.9999.9999");
    auto list = ai::pending(*ai::path()).value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ui_version, "unknown");
    EXPECT_EQ(list[0].io_kind, "not_found");
    EXPECT_EQ(list[0].os_code, 0u);
    EXPECT_EQ(list[1].io_kind, "invalid_input");
    EXPECT_EQ(list[1].os_code, 0u);
    EXPECT_EQ(list[2].io_kind, "other");
    EXPECT_EQ(list[2].os_code, static_cast<uint32_t>(EIO));
    EXPECT_EQ(list[2].ui_version, "9999.9999.9999");

    fail_at(T0 + 3, "/assets/d.js", "2.0.0", "unknown_phase");  // refused by validation
    EXPECT_EQ(pending_ids().size(), 3u);
}

TEST_F(AssetIncidents, ValidVersions) {
    // Valid means the word unknown, or three dot-separated numbers of one to four digits with
    // leading zeros allowed. 10000 has five digits, and any suffix, sign, space or change of case
    // fails.
    for (const char* ok : {"unknown", "2.0.0", "0001.0002.0003", "9999.9999.9999"}) EXPECT_TRUE(ai::valid_version(ok)) << ok;
    for (const char* bad : {"2.0", "2.0.0-beta", "2.0.0.1", "10000.0.0", "+2.0.0", "2..0", "", "Unknown", "2.0.0 "})
        EXPECT_FALSE(ai::valid_version(bad)) << bad;
}

// Three calls within one day minus 1 ms share a key and give one incident. At T0 + DAY + 10 the
// entry from T0 is more than a day old, so the failure is recorded again as id 3.
TEST_F(AssetIncidents, SameFailureIsRecordedOnceADay) {
    fail_at(T0);
    fail_at(T0 + HOUR);
    fail_at(T0 + DAY - 1);
    EXPECT_EQ(pending_ids(), std::vector<uint64_t>{1});
    fail_at(T0 + 10, "/assets/index-D-NgJu15.js", "2.1.0");  // another version is another failure
    EXPECT_EQ(pending_ids(), (std::vector<uint64_t>{1, 2}));

    ASSERT_TRUE(command("asset_incidents_ack", {{"ids", {1, 2}}}).ok());
    fail_at(T0 + DAY + 10);  // the entry of the first one has aged out
    EXPECT_EQ(pending_ids(), std::vector<uint64_t>{3});
}

TEST_F(AssetIncidents, RateAndCapacityLimitsHold) {
    // Distinct failures differ by their classifiers or versions, not by the file name.
    auto distinct = [](uint64_t at, int n) { fail_at(at, "/assets/a.js", "2.0." + std::to_string(n)); };
    // Three an hour: the fourth distinct failure within the hour is dropped.
    for (int i = 0; i < 4; ++i) distinct(T0 + i, i);
    // Calls at T0 to T0 + 3 ms: ids 1 to 3 are kept, and the fourth is dropped without taking an
    // id, since the next one recorded gets 4.
    EXPECT_EQ(pending_ids(), (std::vector<uint64_t>{1, 2, 3}));
    // Three pending: nothing more until an acknowledgement frees a slot.
    distinct(T0 + 2 * HOUR, 10);
    // Two hours on, the hourly window is clear, but three incidents are pending, so this one is
    // dropped too.
    EXPECT_EQ(pending_ids().size(), 3u);
    ASSERT_TRUE(command("asset_incidents_ack", {{"ids", {2}}}).ok());
    distinct(T0 + 2 * HOUR + 1, 10);
    EXPECT_EQ(pending_ids(), (std::vector<uint64_t>{1, 3, 4}));

    // Twelve a day, acknowledged or not: the thirteenth within 24 hours is dropped.
    ASSERT_TRUE(command("asset_incidents_ack", {{"ids", {1, 3, 4}}}).ok());
    uint64_t at = T0 + 3 * HOUR;
    for (int i = 0; i < 8; ++i, at += HOUR) {
        distinct(at, 20 + i);
        ASSERT_TRUE(command("asset_incidents_ack", {{"ids", pending_ids()}}).ok());
    }
    // Four recorded before the loop and eight in it make twelve within 24 hours of T0. This
    // thirteenth, at T0 + 11 h, is dropped though nothing is pending; next_id stays 12 with 12
    // history entries.
    distinct(at, 40);
    EXPECT_TRUE(pending_ids().empty());
    auto loaded = ai::load(store()).value();
    EXPECT_EQ(loaded.next_id, 12u);
    EXPECT_EQ(loaded.history.size(), 12u);
}

// The entry at T0 + 1 h lies after the call at T0, which is refused; one millisecond after that
// entry, the same failure is recorded.
TEST_F(AssetIncidents, AnEntryFromTheFutureBlocksRecording) {
    fail_at(T0 + HOUR, "/assets/a.js");
    fail_at(T0, "/assets/b.css");
    EXPECT_EQ(pending_ids().size(), 1u);
    fail_at(T0 + HOUR + 1, "/assets/b.css");
    EXPECT_EQ(pending_ids().size(), 2u);
}

// Unknown ids and an empty list succeed with null and keep the same inode, so the store is not
// rewritten. A list of four ids is refused whole, leaving id 1 pending, while a repeated id is
// accepted.
TEST_F(AssetIncidents, AcknowledgementRules) {
    fail_at(T0);
    struct stat before;
    ASSERT_EQ(::stat(store().c_str(), &before), 0);
    EXPECT_EQ(command("asset_incidents_ack", {{"ids", {7, 8}}}).value(), Json());
    EXPECT_EQ(command("asset_incidents_ack", {{"ids", Json::array()}}).value(), Json());
    struct stat after;
    ASSERT_EQ(::stat(store().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

    EXPECT_EQ(command("asset_incidents_ack", {{"ids", {1, 2, 3, 4}}}).error(), "asset_diagnostic_unavailable");
    EXPECT_EQ(pending_ids(), std::vector<uint64_t>{1});
    EXPECT_EQ(command("asset_incidents_ack", {{"ids", {1, 1}}}).value(), Json());
    EXPECT_TRUE(pending_ids().empty());

    EXPECT_EQ(command("asset_incidents_ack").error(),
              "invalid args `ids` for command `asset_incidents_ack`: missing field `ids`");
    EXPECT_EQ(command("asset_incidents_ack", {{"ids", {-1}}}).error(),
              "invalid args `ids` for command `asset_incidents_ack`: invalid type: integer `-1`, expected an unsigned integer");
    EXPECT_EQ(command("asset_incidents_ack", {{"ids", "1"}}).error(),
              "invalid args `ids` for command `asset_incidents_ack`: invalid type: string `\"1\"`, expected a sequence");
    EXPECT_FALSE(command("asset_incidents_ack", {{"ids", {1.5}}}).ok());
}

TEST_F(AssetIncidents, StoreOfAnotherShapeIsLeftByteIdentical) {
    const std::string one =
        R"({"id":1,"emitted_ms":1700000000000,"engine_version":"2.0.0","ui_version":"2.0.0","module":"other_js","phase":"disk_missing","io_kind":"not_found","os_code":0,"fallback":true,"from_disk":true})";
    // Replaces the character at offset 6, the digit after {"id":, so with_id(3) yields {"id":3,…}.
    auto with_id = [&](int id) { return std::string(one).replace(6, 1, std::to_string(id)); };
    // Each text is refused: another schema, four pending, an id above next_id, a repeated id,
    // next_id of 2^53, or history with next_id 0. So are a missing pending list, text after the
    // object, a repeated key, and about 16 KB of padding.
    const std::string stores[] = {
        R"({"schema":2,"next_id":0,"history":[],"pending":[]})",
        R"({"schema":1,"next_id":4,"history":[],"pending":[)" + with_id(1) + "," + with_id(2) + "," + with_id(3) + "," +
            with_id(4) + "]}",
        R"({"schema":1,"next_id":1,"history":[],"pending":[)" + with_id(2) + "]}",
        R"({"schema":1,"next_id":2,"history":[],"pending":[)" + with_id(1) + "," + with_id(1) + "]}",
        R"({"schema":1,"next_id":9007199254740992,"history":[],"pending":[]})",
        R"({"schema":1,"next_id":0,"history":[{"key":"k","at":0}],"pending":[]})",
        R"({"schema":1,"next_id":0,"history":[]})",
        R"({"schema":1,"next_id":0,"history":[],"pending":[]} [])",
        R"({"schema":1,"schema":1,"next_id":0,"history":[],"pending":[]})",
        R"({"schema":1,"next_id":0,"history":[],"pending":[],"pad":")" + std::string(16'400, ' ') + "\"}",
    };
    for (const auto& text : stores) {
        write_file(store(), text);
        fail_at(T0);
        EXPECT_EQ(command("asset_incidents_read").error(), "asset_diagnostic_unavailable") << text;
        EXPECT_EQ(command("asset_incidents_ack", {{"ids", {1}}}).error(), "asset_diagnostic_unavailable") << text;
        EXPECT_EQ(read_text(store()), text);
    }
    // Keys beyond the known ones do not make the store unreadable.
    write_file(store(), R"({"schema":1,"next_id":0,"history":[],"pending":[],"later":true})");  // unknown keys pass
    EXPECT_EQ(command("asset_incidents_read").value(), Json::array());
}
