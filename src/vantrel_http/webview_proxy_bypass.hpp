// The web-view proxy-bypass marker: "webview-proxy-bypass.json" in the application-data folder,
// one compact {"ts":"YYYY-MM-DDTHH:MM:SS.mmmZ"} written when the interface asks for it after
// its first switch to the native relay. Nothing on this desktop reads it; writing it never
// reports a failure.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/commands.hpp"

namespace vantrel::webview_proxy_bypass {

inline constexpr const char* kMarkerName = "webview-proxy-bypass.json";

// The time in UTC with exactly three decimals and "Z"; the empty text outside 1970…9999.
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// Writes the marker in `app_data` (created with its parents) through "{}.tmp" and a rename,
// without a flush; every error ends it silently.
void write_marker(const std::filesystem::path& app_data, std::chrono::system_clock::time_point now);
// The same in the application-data folder, now.
void webview_proxy_bypass_marquer_blocking();

// webview_proxy_bypass_marquer, webview_proxy_bypass_args.
std::vector<commands::Command> commands();

}  // namespace vantrel::webview_proxy_bypass
