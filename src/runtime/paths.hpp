// Where the application keeps its files. Nothing here caches a result or touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace vantrel::paths {

// The user's data directory (XDG_DATA_HOME, else "~/.local/share") joined with the
// application identifier. Error: "app_data_dir: {}".
Result<std::filesystem::path> app_data();

// The same rule on given values of XDG_DATA_HOME and of the home directory (absent when no
// home can be determined). A relative XDG_DATA_HOME is ignored, as the XDG convention says.
Result<std::filesystem::path> app_data_for(const std::optional<std::string>& xdg_data_home,
                                           const std::optional<std::string>& home);

// The base directories that permission scopes name: $APPDATA, $APPCONFIG, $APPLOCALDATA,
// $HOME, $TEMP, $RESOURCE. Absent when it cannot be determined.
std::optional<std::filesystem::path> base_dir(std::string_view variable);

// The home directory: $HOME, else the password database.
std::optional<std::string> home_dir();

}  // namespace vantrel::paths
