/*
 * Writes a one-member JSON marker holding the current UTC time, to the millisecond, into the
 * application-data folder, and exposes that write as a command. rfc3339_millis formats the time;
 * write_marker writes the text under a ".tmp" name beside the target and then renames it over the
 * target; the blocking wrapper finds the folder and reads the clock before calling write_marker.
 * Every failure along the way is dropped without a trace.
 */
#include "vantrel_http/webview_proxy_bypass.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "runtime/paths.hpp"

namespace vantrel::webview_proxy_bypass {

std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Both the seconds and the three decimals come from this one count: 1500 gives second 1 and
    // ".500", so "1970-01-01T00:00:01.500Z". A time before 1970 gives a negative count and the
    // empty text.
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    if (ms < 0) return "";
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    // A failed conversion, or a year past 9999 that would not fit the four-digit year field, gives
    // the empty text.
    if (!gmtime_r(&seconds, &utc) || utc.tm_year + 1900 > 9999) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

void write_marker(const std::filesystem::path& app_data, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    std::filesystem::create_directories(app_data, ec);
    // Without the folder nothing can be written; the error is swallowed, like every other error
    // here.
    if (ec) return;
    const std::string text = nlohmann::json{{"ts", rfc3339_millis(now)}}.dump();
    const auto target = app_data / kMarkerName;
    const auto temporary = app_data / (std::string(kMarkerName) + ".tmp");
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.close();
            written = !out.fail();
        }
    }
    // A failed open, write or close removes the temporary and leaves any earlier marker untouched.
    if (!written) {
        std::filesystem::remove(temporary, ec);
        return;
    }
    // The rename puts the whole new text in place in one step, replacing any earlier marker; its
    // error code is not looked at.
    std::filesystem::rename(temporary, target, ec);
}

void webview_proxy_bypass_marquer_blocking() {
    auto app_data = paths::app_data();
    // When no application-data folder is known, nothing is written.
    if (!app_data) return;
    write_marker(app_data.value(), std::chrono::system_clock::now());
}

std::vector<commands::Command> commands() {
    return {
        commands::Command{"webview_proxy_bypass_marquer", "webview_proxy_bypass", commands::Mode::Async, nullptr, {},
                          "null",
                          [](commands::CommandCall& call) -> Result<commands::Json> {
                              // The file work is handed to call.work under the Async mode; the
                              // declared answer type is "null".
                              return call.work([] { webview_proxy_bypass_marquer_blocking(); });
                          }},
        // Nothing to hand to the web view on this desktop.
        commands::Command{"webview_proxy_bypass_args", "webview_proxy_bypass", commands::Mode::Immediate, nullptr, {},
                          "string | null",
                          [](commands::CommandCall&) -> Result<commands::Json> { return commands::Json(); }},
    };
}

}  // namespace vantrel::webview_proxy_bypass
