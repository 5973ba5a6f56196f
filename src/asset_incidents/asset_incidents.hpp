// Asset incidents: failed loads of the interface's top-level scripts and style sheets,
// recorded as small anonymous records in "ui/asset-incidents.json", de-duplicated over 24
// hours, limited to three an hour and twelve a day, and held as pending (three at most)
// until the interface reads and acknowledges them. Recording never fails visibly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/blocking.hpp"
#include "bridge/commands.hpp"

namespace vantrel::asset_incidents {

// Taken around every read-modify-write of the store; never while the mutex of ota::Ota is held.
inline blocking::NamedLock LOCK{"asset_incidents::LOCK"};

// The I/O error behind a failed load: its kind and, when the system gave one, its number.
struct IoError {
    enum class Kind { NotFound, PermissionDenied, InvalidInput, Other };
    Kind kind = Kind::Other;
    std::optional<int> os_code;

    static IoError from(const std::error_code& code);
    static IoError invalid_input() { return IoError{Kind::InvalidInput, std::nullopt}; }
};

struct AssetIncident {
    uint64_t id = 0;
    uint64_t emitted_ms = 0;
    std::string engine_version;
    std::string ui_version;
    std::string module;   // "settings", "backup", "evaluations", "other_js", "other_css"
    std::string phase;    // "disk_read", "disk_missing", "response_build", "embedded_missing"
    std::string io_kind;  // "not_found", "permission_denied", "invalid_input", "other"
    uint32_t os_code = 0;
    bool fallback = false;
    bool from_disk = false;
    bool operator==(const AssetIncident&) const = default;
};

struct Entry {
    std::string key;
    uint64_t at = 0;
    bool operator==(const Entry&) const = default;
};

struct Store {
    uint8_t schema = 1;
    uint64_t next_id = 0;  // the last id assigned
    std::vector<Entry> history;
    std::vector<AssetIncident> pending;
};

// The record in the store's key order.
nlohmann::ordered_json to_json(const AssetIncident& incident);

// Records one failed load of `path` (as the server decoded it). Only names directly in
// "assets/" ending in ".js" or ".css" are considered; everything else, and every refusal
// or error of the store, ends the call silently.
void observe(std::string_view path, std::string_view phase, const std::optional<IoError>& error, bool fallback,
             bool from_disk, std::string_view ui_version);

// The same with the time given (milliseconds since the epoch); observe passes the clock.
void observe_at(uint64_t now_ms, std::string_view path, std::string_view phase, const std::optional<IoError>& error,
                bool fallback, bool from_disk, std::string_view ui_version);

// "ui/asset-incidents.json" in the application-data directory; none when it cannot be resolved.
std::optional<std::filesystem::path> path();

// The incidents not yet acknowledged, oldest first; nothing when the store is unusable.
std::optional<std::vector<AssetIncident>> pending(const std::filesystem::path& store);

// Removes the listed incidents (three ids at most); false when the store is unusable or
// cannot be saved.
bool acknowledge(const std::filesystem::path& store, const std::vector<uint64_t>& ids);

// A validated store (a fresh one when the file does not exist), or nothing.
std::optional<Store> load(const std::filesystem::path& store);
bool save(const std::filesystem::path& store, const Store& value);

bool valid_version(std::string_view text);
bool valid(const AssetIncident& incident);

// asset_incidents_read and asset_incidents_ack.
std::vector<commands::Command> commands();

}  // namespace vantrel::asset_incidents
