// The executable-updater commands of this platform: the installation kind, the deferred
// installation that only another platform has, and the system proxy this platform never knows.
#include <gtest/gtest.h>

#include "ota/updater_installation.hpp"
#include "ota/updater_proxy.hpp"
#include "support/command_call.hpp"

using namespace vantrel;
using nlohmann::json;

TEST(UpdaterCommands, InstallationSourcesAreExactWords) {
    struct Case {
        std::string text;
        std::optional<std::string> source;
    } cases[] = {
        {"store", "store"},      {"store\n", "store"}, {" \r\n\tdirect \n", "direct"}, {"", std::nullopt},
        {"DIRECT", std::nullopt}, {"Store", std::nullopt}, {"store direct", std::nullopt}, {"msix", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater_installation::parse_source(c.text), c.source) << c.text;
}

TEST(UpdaterCommands, TheAnswersOfThisPlatform) {
    auto installation = test_support::invoke_command("updater_installation", json::object());
    ASSERT_TRUE(installation.ok()) << installation.error();
    EXPECT_EQ(installation.value(), (json{{"download", "linux-x86_64"}, {"source", nullptr}}));
    EXPECT_EQ(test_support::invoke_command("updater_proxy_systeme", json::object()).value(), json());
    EXPECT_EQ(test_support::invoke_command("updater_stage_windows", {{"rid", 1}}).error(),
              "installation différée réservée à Windows");
    EXPECT_EQ(test_support::invoke_command("updater_stage_windows", json::object()).error(),
              "invalid args `rid` for command `updater_stage_windows`: missing field `rid`");
    EXPECT_EQ(test_support::invoke_command("updater_stage_windows", {{"rid", "1"}}).error(),
              "invalid args `rid` for command `updater_stage_windows`: invalid type: string \"1\", expected an unsigned "
              "integer");
    // The resolver of the update fetch agrees: no proxy, whatever the address.
    EXPECT_EQ(updater_proxy::resolve_proxy("https://maj.example/x").value(), std::nullopt);
}
