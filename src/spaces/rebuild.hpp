// Recovery and layout of the space folders: rebuilding a lost registry from the databases on
// disk, and moving the historical school out of the application-data directory into
// "spaces/default".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "spaces/registry.hpp"
#include "util/result.hpp"

namespace vantrel::spaces {

// A registry made of every school database found in `app_data` (id "default", no `dir`) and
// in its "spaces" folders; the most recently modified one is active. Nothing when none is
// found. Writes nothing.
std::optional<Registry> reconstruire_depuis_le_disque(const std::filesystem::path& app_data);

// The later modification time of the folder's "vantrel.db" and "vantrel.db-wal"; the Unix
// epoch when neither can be read.
std::chrono::system_clock::time_point mtime_base(const std::filesystem::path& folder);

// Moves the historical school's files into "spaces/default" and repoints its entry, under the
// installation-exclusive lease. True when files were moved; false when there was nothing to
// move (an entry without a folder and no files, as on a new home, still gets its folder).
// Every failure puts back what was moved.
Result<bool> migrate_default_into_own_dir(const std::filesystem::path& app_data);

}  // namespace vantrel::spaces
