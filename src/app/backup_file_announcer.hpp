// A backup file named on the command line: when the first argument after the program path
// ends exactly in ".vantrel" and the path exists, the interface is told about it with the
// event "open-backup-file" (the path as given) half a second after the set-up step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::backup_file_announcer {

inline constexpr std::string_view kExtension = ".vantrel";
inline constexpr std::string_view kEvent = "open-backup-file";

// The path to announce, from the process arguments (program path first).
std::optional<std::string> backup_file_argument(const std::vector<std::string>& args);

using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// Starts the announcer thread (500 ms, then one event) when the arguments name a backup file.
void announce(const std::vector<std::string>& args, Emit emit);

}  // namespace vantrel::backup_file_announcer
