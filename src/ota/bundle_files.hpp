// The one door through which the bundle server looks at and reads the files of installed
// bundles, so that every file it examines or opens can be observed in one place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace vantrel::ota::bundle_files {

// True when `path` names a regular file (symbolic links followed).
bool is_regular_file(const std::filesystem::path& path);

// The whole content of the file, or nothing with the system error in `error`.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::error_code& error);

// Called with every path the two functions above are asked about, before they touch it.
// Tests install one to check which files the server reaches; empty removes it.
using AccessObserver = std::function<void(const std::filesystem::path&)>;
void set_access_observer(AccessObserver observer);

}  // namespace vantrel::ota::bundle_files
