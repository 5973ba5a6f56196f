/*
 * Tests how the app data folder is chosen. An absolute XDG value wins; a missing, empty or
 * relative one falls back to home plus .local/share. config::kIdentifier is appended, and having
 * neither value gives an error starting with "app_data_dir: ". app_data reads the environment,
 * with TempHome setting it here, and never creates the folder.
 */
#include "runtime/paths.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;

TEST(Paths, AppDataFollowsTheXdgRule) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string expected;  // empty: error
    } cases[] = {
        {"/data/xdg", "/home/a", "/data/xdg/"},
        {std::nullopt, "/home/a", "/home/a/.local/share/"},
        {"relatif/xdg", "/home/a", "/home/a/.local/share/"},  // a relative XDG value is ignored
        {"", "/home/a", "/home/a/.local/share/"},
        {"/data/xdg", std::nullopt, "/data/xdg/"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = paths::app_data_for(c.xdg, c.home);
        if (c.expected.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().starts_with("app_data_dir: ")) << r.error();
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            // Each expected base ends with a slash, so appending the identifier yields the full
            // folder path.
            EXPECT_EQ(r.value().string(), c.expected + std::string(config::kIdentifier));
        }
    }
}

TEST(Paths, AppDataIsStableAndDoesNotTouchTheDisk) {
    test_support::TempHome home;
    auto first = paths::app_data();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), home.app_data());
    // Asking for the path must not create the folder.
    EXPECT_FALSE(std::filesystem::exists(first.value()));
    std::filesystem::create_directories(first.value());
    // Once the folder exists, the same path comes back.
    EXPECT_EQ(paths::app_data().value(), first.value());
}
