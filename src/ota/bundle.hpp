// Installed interface bundles: one folder per version in "ui/bundles" of the
// application-data directory, and the test that such a folder holds a complete build.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace vantrel::ota {

// The folder of `version` in "ui/bundles" (nothing is created). A version that is not one
// plain folder name (empty, ".", "..", a "/" or a NUL byte in it) is refused before any path
// is built; so is an unresolvable application-data directory ("app_data_dir: {}").
Result<std::filesystem::path> bundle_dir(std::string_view version);

// Removes the folder of `version` with all its content; failures leave it in place.
void remove_bundle(std::string_view version);

// True when `relative` is made only of folder and file names: not empty, not absolute, no
// "..", no NUL byte, and no "." either unless `allow_current` says so.
bool is_plain_relative(std::string_view relative, bool allow_current);

// True when `relative` (plain names only) names a regular file inside `dir`.
bool bundle_asset_exists(const std::filesystem::path& dir, std::string_view relative);

// True when `dir` holds "index.html" and a build manifest (".vite/manifest.json") whose
// "index.html" entry is an entry point and whose every file, style sheet, asset and import
// is present.
bool bundle_is_usable(const std::filesystem::path& dir);

}  // namespace vantrel::ota
