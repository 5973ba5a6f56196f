// The bundle server's state: the file "ui/state.json" that names the confirmed bundle and
// the bundle on trial, the lock under which every asset request and every bundle-state
// operation runs, and the managed state holding the bundle served in this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/blocking.hpp"
#include "util/result.hpp"

namespace vantrel::ota {

// Reached only through blocking::run_serialized. Lock order: this lock first, then the
// mutex of Ota.
inline blocking::NamedLock STATE_OPERATION_LOCK{"ota::STATE_OPERATION_LOCK"};

// The operation name of every request of the interface URI scheme.
inline constexpr const char* kAssetRequestOperation = "ota_asset_request";

// The content of "state.json".
struct OtaState {
    std::optional<std::string> active;  // last bundle confirmed healthy
    std::optional<std::string> trial;   // bundle staged and not yet confirmed
    uint32_t trial_boots = 0;           // starts that chose a bundle while `trial` was set
    bool operator==(const OtaState&) const = default;
};

// "ui/state.json" in the application-data directory, or "app_data_dir: {}".
Result<std::filesystem::path> state_path();

// The recorded state; the default state for a missing, unreadable or malformed file (a
// repeated key, a wrong type or a count outside 32 bits included). Logs nothing.
OtaState read_state();

// Replaces "state.json" through "state.json.tmp", creating "ui" when needed. Errors:
// "create ui dir: {}", "serialize state: {}", "write state: {}", "commit state: {}".
Result<Unit> write_state(const OtaState& state);

// The file's text: two-space indentation, keys in order, no final line feed.
Result<std::string> state_text(const OtaState& state);
std::optional<OtaState> parse_state(std::string_view text);

// The bundle served in this process: a disk bundle (its folder and version) or, with both
// absent, the embedded interface.
struct ServedBundle {
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> version;

    static ServedBundle embedded() { return {}; }
    bool from_disk() const { return dir.has_value(); }
    bool operator==(const ServedBundle&) const = default;
};

// Managed state: chosen by the first asset request of the process and kept until it ends;
// only the return to the embedded interface replaces it.
struct Ota {
    std::mutex mutex;
    std::optional<ServedBundle> served;  // none until chosen
};

// The process's one Ota.
Ota& managed();

// The version of the disk bundle chosen for this process; none before the choice or when
// the embedded interface was chosen. Takes only the mutex of Ota.
std::optional<std::string> served_version();

// The version of the embedded interface: the application's package version.
std::string embedded_version();

// The boot choice, made once per process by the first asset request (the caller holds
// STATE_OPERATION_LOCK and the mutex of Ota): advances the trial count, abandons a trial at
// its third start, drops bundles older than the embedded interface, and checks that the
// candidate folder is complete.
ServedBundle resolve_at_boot();

}  // namespace vantrel::ota
