// The installation id: one stable id per installation, kept in "install-id" of the
// application-data directory and created on first request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace vantrel::spaces {

inline constexpr std::string_view kInstallIdFile = "install-id";

// The stored id (trimmed); when there is none, `inherited` (trimmed, when not blank) or a new
// id, stored first.
Result<std::string> install_id_in(const std::filesystem::path& app_data, const std::optional<std::string>& inherited);

// The same for this process's application-data directory.
Result<std::string> install_id_get_blocking(const std::optional<std::string>& inherited);

}  // namespace vantrel::spaces
