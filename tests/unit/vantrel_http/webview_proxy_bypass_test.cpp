// The proxy-bypass marker: one compact {"ts"} replaced by each call, written as far as it can
// be, the command answering null in every case.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/command_call.hpp"
#include "support/temp_home.hpp"
#include "vantrel_http/webview_proxy_bypass.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(ProxyBypassMarker, WrittenThenReplacedWithALaterTime) {
    TempHome home;
    ASSERT_FALSE(fs::exists(home.app_data()));  // created with its parents
    auto r = invoke_command("webview_proxy_bypass_marquer", json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), json());
    const fs::path marker = home.app_data() / "webview-proxy-bypass.json";
    const std::string first = read_file(marker);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(^\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}$)"))) << first;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(invoke_command("webview_proxy_bypass_marquer", json::object()).ok());
    const std::string second = read_file(marker);
    EXPECT_GT(json::parse(second)["ts"].get<std::string>(), json::parse(first)["ts"].get<std::string>());
    EXPECT_FALSE(fs::exists(home.app_data() / "webview-proxy-bypass.json.tmp"));
    EXPECT_EQ(invoke_command("webview_proxy_bypass_args", json::object()).value(), json());
}

TEST(ProxyBypassMarker, AFolderThatCannotBeWrittenStillAnswersNull) {
    TempHome home;
    // A file where the application-data folder should be: nothing can be created there.
    write_file(home.app_data(), "pas un dossier");
    auto r = invoke_command("webview_proxy_bypass_marquer", json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), json());
    // A temporary file that cannot be written (a folder holds its name): the marker keeps its
    // old content.
    const fs::path folder = home.home() / "donnees";
    write_file(folder / "webview-proxy-bypass.json", "{\"ts\":\"ancien\"}");
    write_file(folder / "webview-proxy-bypass.json.tmp" / "occupe", "");
    webview_proxy_bypass::write_marker(folder, std::chrono::system_clock::now());
    EXPECT_EQ(read_file(folder / "webview-proxy-bypass.json"), "{\"ts\":\"ancien\"}");
}

TEST(ProxyBypassMarker, TimesBefore1970GiveAnEmptyText) {
    using namespace std::chrono;
    EXPECT_EQ(webview_proxy_bypass::rfc3339_millis(system_clock::time_point(milliseconds(1234))), "1970-01-01T00:00:01.234Z");
    EXPECT_EQ(webview_proxy_bypass::rfc3339_millis(system_clock::time_point(milliseconds(-1))), "");
}
