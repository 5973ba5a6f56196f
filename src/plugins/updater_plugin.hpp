// The updater plug-in of the executable, as the update screens use it:
//   plugin:updater|check {proxy?, timeout?}  reads the release manifest of the configured
//       endpoint ("/latest.json" of the update server) and answers null, or the release when
//       its "linux-x86_64" entry is newer than this program (by the bundle-version rules):
//       {rid, version, currentVersion, date, body, rawJson}; the release stays in the
//       resource table under `rid` until plugin:resources|close.
//   plugin:updater|download_and_install {rid, timeout?}  downloads the release (https only, at
//       most 256 MiB), tells its progress through the event "updater:download-progress"
//       ({rid, event: "Started", data: {contentLength}}, {rid, event: "Progress", data:
//       {chunkLength}}, {rid, event: "Finished"}), checks its minisign signature with the
//       updater key before anything is written, then replaces the running executable (a file
//       beside it, 0755, flushed, renamed over it). Answers null.
// Failures to reach the server contain "error sending request"; a body that cannot be read is
// "error decoding response body": the update screens tell network failures by these texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/resources.hpp"
#include "util/result.hpp"

namespace vantrel::updater_plugin {

inline constexpr const char* kPlatform = "linux-x86_64";
inline constexpr uint64_t kReleaseLimit = 256ull * 1024 * 1024;
inline constexpr const char* kProgressEvent = "updater:download-progress";
inline constexpr const char* kUserAgent = "Vantrel/2.0.0 (updater)";

// A release offered by the manifest, kept as a resource between the check and the download.
struct Release : resources::Resource {
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;              // Base64 of the minisign signature file
    nlohmann::ordered_json raw;         // the manifest as received
    std::optional<std::string> proxy;   // the proxy the check went through, used again
};

// The release of a manifest text: nothing when its version is not newer than `current`.
// Errors: "manifeste de mise à jour illisible: {}", "aucune publication pour linux-x86_64".
Result<std::optional<Release>> release_from_manifest(std::string_view body, std::string_view current);

// Writes `bytes` beside `target` with mode 0755, flushed, and renames it over `target`. Error:
// "installation de la mise à jour impossible dans {folder} : {reason}", `target` unchanged.
Result<Unit> install_executable(std::string_view bytes, const std::filesystem::path& target);

// The file of the running program.
Result<std::filesystem::path> running_executable();

void register_updater_plugin();

}  // namespace vantrel::updater_plugin
