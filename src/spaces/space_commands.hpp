// The space commands of the interface (list, create, rename, switch, delete, active database
// path, mail-address conflict, installation id) and the per-space folder operations they and
// the backups rely on. Every command runs its blocking work under spaces::COMMAND_LOCK.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "spaces/registry.hpp"
#include "util/result.hpp"

namespace vantrel::spaces {

// One space as listed to the interface.
struct SpaceInfo {
    std::string id;
    std::string name;
    std::optional<std::string> dir;
    bool is_active = false;
    std::string created_at;
    std::optional<std::string> last_opened_at;
    uint64_t db_size = 0;
    std::optional<std::string> school_name;
    std::optional<bool> configured;
};

void to_json(nlohmann::json& j, const SpaceInfo& info);

std::vector<SpaceInfo> list_in(const std::filesystem::path& app_data, const Registry& registry);

// The work of each command on a given application-data directory.
Result<std::vector<SpaceInfo>> spaces_list_in(const std::filesystem::path& app_data);
Result<SpaceEntry> spaces_create_in(const std::filesystem::path& app_data, const std::string& name, bool name_custom);
Result<SpaceEntry> spaces_rename_in(const std::filesystem::path& app_data, const std::string& id, const std::string& name);
Result<SpaceEntry> spaces_switch_in(const std::filesystem::path& app_data, const std::string& id);
Result<Unit> delete_in(const std::filesystem::path& app_data, const std::string& id);
Result<std::optional<std::string>> spaces_mail_account_conflict_in(const std::filesystem::path& app_data,
                                                                    const std::string& email);

// The path of the active space's "vantrel.db", as text (invalid UTF-8 replaced).
Result<std::string> spaces_active_db_path_blocking();

// "backups"/id in the application-data directory, after checking the id; nothing is touched.
Result<std::filesystem::path> backups_path_in(const std::filesystem::path& app_data, const std::string& id);
// The same folder, created with its parents when missing.
Result<std::filesystem::path> backups_dir_in(const std::filesystem::path& app_data, const std::string& id);
// The backups folder of the active space of this process's application-data directory.
Result<std::filesystem::path> active_backups_dir();

// The command rows of this module.
std::vector<commands::Command> commands();

}  // namespace vantrel::spaces
