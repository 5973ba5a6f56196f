// The space registry: "spaces.json" in the application-data directory lists every school
// space (one folder and one "vantrel.db" each) and names the active one. It is never cached:
// every operation reads the file again, and every write replaces it atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "runtime/blocking.hpp"
#include "util/result.hpp"

namespace vantrel::spaces {

struct SpaceEntry {
    std::string id;
    std::string name;
    std::optional<std::string> dir;  // relative to the application-data directory; absent = the directory itself
    std::string created_at;
    std::optional<std::string> last_opened_at;
    std::optional<bool> name_custom;  // left out of the file when absent

    bool operator==(const SpaceEntry&) const = default;
};

// The entry as a JSON object, keys in file order; `name_custom` only when set.
void to_json(nlohmann::json& j, const SpaceEntry& entry);
void to_json(nlohmann::ordered_json& j, const SpaceEntry& entry);

struct Registry {
    uint32_t version = 1;
    std::string active;
    std::vector<SpaceEntry> spaces;

    bool operator==(const Registry&) const = default;
};

inline constexpr std::string_view kRegistryFile = "spaces.json";
inline constexpr std::string_view kSpacesFolder = "spaces";
inline constexpr std::string_view kDatabaseFile = sync_bulk::kDatabaseFile;

// Held by every space command while its blocking work runs.
extern blocking::NamedLock COMMAND_LOCK;

// Reads the registry. With `repair`, a missing or unparsable file is rebuilt from the disk (or
// replaced by the default registry) and written; without it, any defect answers
// "backup_scope_changed" and nothing is written.
Result<Registry> load_registry(const std::filesystem::path& app_data, bool repair);

// Stores the registry, taking the installation-exclusive lease when the active space's id or
// folder changes (or the stored registry cannot be read strictly).
Result<Unit> save(const std::filesystem::path& app_data, const Registry& registry);

// Stores the registry without taking any lease (the caller holds it).
Result<Unit> save_registry(const std::filesystem::path& app_data, const Registry& registry);

// Replaces `target` through its sibling "{}.tmp", flushed before the rename. With `mode`, the
// new file has exactly those permissions before it takes the target's place.
Result<Unit> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          std::optional<unsigned> mode = std::nullopt);

// The folder of a space; neither created nor checked.
Result<std::filesystem::path> space_dir(const std::filesystem::path& app_data, const SpaceEntry& entry);

// The active space's entry (the first entry when `active` names none).
const SpaceEntry& active_entry(const Registry& registry);

// The active space's folder for the application-data directory of this process.
Result<std::filesystem::path> active_dir();

// The active space's "attachments" folder, created with its parents when missing.
// Error: the active space's error unchanged, or "create attachments dir: {}".
Result<std::filesystem::path> attachments_dir();

Registry default_registry();

// A random version-4 UUID text (36 characters, lower case).
std::string new_space_id();

// The current UTC time, RFC 3339 with "+00:00" and the fewest fraction digits (0, 3, 6 or 9).
std::string now_rfc3339();

// Creates the application-data directory (mode 0700) and its missing parents.
// Error: "create app_data: {}".
Result<Unit> create_app_data(const std::filesystem::path& app_data);

// The registry as written to the file, and parsed from it (nothing on any defect).
std::string serialize(const Registry& registry);
std::optional<Registry> parse(std::string_view bytes);

}  // namespace vantrel::spaces
