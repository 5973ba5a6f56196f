/*
 * Tests the OTA health commands ota_status, ota_healthy and ota_reset as the page calls them,
 * against a temporary home. Each test stages bundles and a state file, then makes the process's
 * boot choice with a first asset request through the protocol handler. It then checks the
 * command's result, its stderr log, the state file read back and which bundle folders remain. The
 * boot choice is made once per process, so the order of writing the state and calling start()
 * decides what a test exercises.
 */
#include "ota/health.hpp"

#include <gtest/gtest.h>

#include "ota/protocol.hpp"
#include "support/bundle_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;
using commands::Json;

namespace {

// Fixture whose helpers drive commands the way the page does; every file effect lands under home,
// whose app_data()/ui holds state.json and the bundle folders the tests inspect.
class OtaHealth : public ::testing::Test {
protected:
    // new_process() runs both before and after each test, so a boot choice cached by one test
    // cannot be seen by the next.
    void SetUp() override { new_process(); }
    void TearDown() override { new_process(); }

    // A start of the process: its first asset request makes the boot choice.
    void start() {
        ::testing::internal::CaptureStderr();
        (void)ota::protocol::handle(http::Request{"GET", "vantrel://localhost/", {}, {}});
        (void)::testing::internal::GetCapturedStderr();
    }

    // The command as the page calls it, through the program's table.
    Result<Json> command(std::string_view name) {
        // Looks the command up by name in the program's table and runs it with an empty JSON
        // object as arguments and a fixed origin pair; a name not in the table yields an error
        // Result without running anything.
        for (const auto& row : commands::table())
            if (row.name == name) return commands::execute(row, bridge::Invocation{std::string(name), Json::object(), {"main", true}});
        return err("absent du tableau");
    }

    // Captures stderr around the call so the returned text is exactly what ota_healthy logged; the
    // command must succeed with a null JSON value, and the value is only compared when ok(), so an
    // error Result is never read as a value.
    std::string healthy_log() {
        ::testing::internal::CaptureStderr();
        auto r = command("ota_healthy");
        EXPECT_TRUE(r.ok()) << r.error();
        if (r.ok()) EXPECT_EQ(r.value(), Json());
        return ::testing::internal::GetCapturedStderr();
    }

    TempHome home;
};

}  // namespace

// The status reflects the choice this process made, not the file alone: before any request it
// reports the embedded 2.0.0, and a staged trial flips only on_trial.
TEST_F(OtaHealth, StatusDescribesTheRunningChoiceAndTheFile) {
    const Json embedded{{"ui_version", "2.0.0"}, {"engine_version", "2.0.0"}, {"from_disk", false}, {"on_trial", false}};
    EXPECT_EQ(command("ota_status").value(), embedded);  // before any asset request

    install_bundle(home, "2.1.0");
    ASSERT_TRUE(ota::write_state({std::nullopt, "2.1.0", 0}).ok());
    EXPECT_EQ(command("ota_status").value()["on_trial"], true);  // staged, not yet served
    EXPECT_EQ(command("ota_status").value()["from_disk"], false);

    // The first request makes the boot choice, which picks the staged 2.1.0; engine_version stays
    // 2.0.0 because only the interface comes from disk.
    start();
    EXPECT_EQ(command("ota_status").value(),
              (Json{{"ui_version", "2.1.0"}, {"engine_version", "2.0.0"}, {"from_disk", true}, {"on_trial", true}}));
}

// With no trial the command logs nothing and creates no ui folder, so confirming is a no-op on an
// empty home.
TEST_F(OtaHealth, HealthyWithoutTrialChangesNothing) {
    EXPECT_EQ(healthy_log(), "");
    EXPECT_FALSE(fs::exists(home.app_data() / "ui"));
}

// State {active 2.0.1, trial 2.1.0}: once this process serves 2.1.0, confirming promotes it to
// active, clears the trial and its boot count, and deletes the previous active's folder while
// keeping the new one.
TEST_F(OtaHealth, HealthyConfirmsTheTrialThisProcessServes) {
    const auto old = install_bundle(home, "2.0.1");
    install_bundle(home, "2.1.0");
    ASSERT_TRUE(ota::write_state({"2.0.1", "2.1.0", 0}).ok());
    start();
    EXPECT_EQ(healthy_log(), "[ota] interface v2.1.0 confirmée vivante\n");
    EXPECT_EQ(ota::read_state(), (ota::OtaState{"2.1.0", std::nullopt, 0}));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(bundle_folder(home, "2.1.0")));
}

// When trial and active name the same version, the promotion must not delete the previous active's
// folder, since it is the folder now served; index.html still existing proves it.
TEST_F(OtaHealth, HealthyWithTheSameVersionActiveRemovesNoFolder) {
    install_bundle(home, "2.1.0");
    ASSERT_TRUE(ota::write_state({"2.1.0", "2.1.0", 0}).ok());
    start();
    EXPECT_EQ(healthy_log(), "[ota] interface v2.1.0 confirmée vivante\n");
    EXPECT_TRUE(fs::exists(bundle_folder(home, "2.1.0") / "index.html"));
    EXPECT_EQ(ota::read_state(), (ota::OtaState{"2.1.0", std::nullopt, 0}));
}

TEST_F(OtaHealth, HealthyLeavesATrialStagedDuringTheSessionOnTrial) {
    // The running interface (embedded, then the active 2.0.1) never ran the staged 2.1.0:
    // confirming it would take away its automatic abandonment.
    for (bool from_active : {false, true}) {
        // Each pass starts a new process so the boot choice happens before the trial is staged; in
        // the second pass 2.0.1 is active and served from disk.
        new_process();
        if (from_active) {
            install_bundle(home, "2.0.1");
            ASSERT_TRUE(ota::write_state({"2.0.1", std::nullopt, 0}).ok());
        }
        start();
        install_bundle(home, "2.1.0");
        const ota::OtaState staged{from_active ? std::optional<std::string>("2.0.1") : std::nullopt, "2.1.0", 0};
        ASSERT_TRUE(ota::write_state(staged).ok());
        // The raw text is compared, so ota_healthy must not even rewrite state.json with the same
        // content.
        const auto before = read_text(home.app_data() / "ui" / "state.json");
        EXPECT_EQ(healthy_log(), "");
        EXPECT_EQ(read_text(home.app_data() / "ui" / "state.json"), before);
        // The 2.0.1 folder exists exactly in the pass that installed it; declining to confirm must
        // not remove the active bundle either.
        EXPECT_EQ(from_active, fs::exists(bundle_folder(home, "2.0.1")));
    }
}

// Reset clears the state, deletes only the folders the state names, and switches the running
// choice so ota_status reports from_disk false right away.
TEST_F(OtaHealth, ResetReturnsToTheEmbeddedInterface) {
    install_bundle(home, "2.0.1");
    install_bundle(home, "2.1.0");
    install_bundle(home, "2.2.0");  // not named by the state: left alone
    ASSERT_TRUE(ota::write_state({"2.0.1", "2.1.0", 0}).ok());
    start();
    ::testing::internal::CaptureStderr();
    auto r = command("ota_reset");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ota] retour à l'interface embarquée\n");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), Json());
    // The exact text pins the state file's format: two-space indentation, keys in this order, and
    // no trailing newline.
    EXPECT_EQ(read_text(home.app_data() / "ui" / "state.json"),
              "{\n  \"active\": null,\n  \"trial\": null,\n  \"trial_boots\": 0\n}");
    EXPECT_FALSE(fs::exists(bundle_folder(home, "2.0.1")));
    EXPECT_FALSE(fs::exists(bundle_folder(home, "2.1.0")));
    EXPECT_TRUE(fs::exists(bundle_folder(home, "2.2.0")));
    EXPECT_EQ(command("ota_status").value()["from_disk"], false);
}

TEST_F(OtaHealth, ResetThatCannotWriteKeepsTheRunningChoice) {
    install_bundle(home, "2.1.0");
    ASSERT_TRUE(ota::write_state({"2.1.0", std::nullopt, 0}).ok());
    start();
    // A directory put where state.json should be makes the state write fail.
    fs::remove(home.app_data() / "ui" / "state.json");
    fs::create_directories(home.app_data() / "ui" / "state.json" / "occupé");
    auto r = command("ota_reset");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("commit state: ")) << r.error();
    // The failed reset leaves this process serving 2.1.0, so the running choice changes only after
    // the state is written.
    EXPECT_EQ(ota::served_version(), "2.1.0");
}
