// What the update screens need to know of this build and its installation: the command
// `updater_installation` (the download target, and how the program was installed: never known
// on this platform) and the command `updater_stage_windows` (the deferred installation of
// another platform, always refused here).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"

namespace vantrel::updater_installation {

// This build's download target.
inline constexpr const char* kDownloadTarget = "linux-x86_64";

struct Installation {
    std::string download;
    std::optional<std::string> source;  // "store", "direct", or unknown
};
void to_json(nlohmann::json& out, const Installation& installation);

// "store" or "direct" when the text, white space trimmed at both ends, is exactly one of them.
std::optional<std::string> parse_source(std::string_view text);

// This platform has no installation-source file: the source is unknown.
Installation installation_blocking();

std::vector<commands::Command> commands();

}  // namespace vantrel::updater_installation

namespace vantrel::updater_pending {

inline constexpr const char* kWindowsOnly = "installation différée réservée à Windows";

std::vector<commands::Command> commands();

}  // namespace vantrel::updater_pending
