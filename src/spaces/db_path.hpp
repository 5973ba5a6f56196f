// Which database file the native writers may touch: the active space's, as the registry names
// it. The connections themselves are opened by db/conn.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace vantrel::sync_bulk {

// The active space's database file.
Result<std::filesystem::path> resolve_db_path();

// The canonical database file named by `expected`, provided it is the active space's database
// (and that space is `space_filter` when one is given) and no other space names the same
// file. Errors: "database_scope_changed", "database_missing".
Result<std::filesystem::path> resolve_registered_db_path_in(const std::filesystem::path& app_data,
                                                            const std::filesystem::path& config_dir,
                                                            std::string_view expected,
                                                            const std::optional<std::string>& space_filter);

}  // namespace vantrel::sync_bulk
