// Started where there is no graphical session (a console, a service), the application says so
// in one plain French line and ends with a failure status: no trap, no panic record.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"
#include "util/subprocess.hpp"

using namespace vantrel;

TEST(NoDisplay, TheApplicationSaysWhyAndStops) {
    test_support::TempHome home;
    auto run = subprocess::run("env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", VANTREL_APP_BIN},
                               std::chrono::seconds(30));
    ASSERT_TRUE(run.exited) << "signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Aucun affichage graphique : lancez Vantrel depuis une session de bureau.\n");
    EXPECT_FALSE(std::filesystem::exists(home.app_data() / "last-panic.json"));
}
