// Reading a whole file without exceptions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vantrel::file_read {

// The whole content of the file, or nothing with the system error in `error` (a folder
// gives EISDIR).
std::optional<std::string> whole(const std::filesystem::path& path, std::error_code& error);

}  // namespace vantrel::file_read
