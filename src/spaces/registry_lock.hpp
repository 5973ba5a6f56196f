// The registry's lock across processes: the application, a second start without a session bus,
// and the command harness beside it may all read and write "spaces.json" and "install-id". An
// advisory lock (flock) on "spaces.json.lock" in the application-data folder is held around
// every read-modify-write of these files.
//
// Within the process the lock is re-entrant for the thread that holds it (a command that saves
// the registry it has just loaded takes it twice) and excludes the other threads.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace vantrel::spaces {

inline constexpr const char* kRegistryLockFile = "spaces.json.lock";

class RegistryLock {
public:
    RegistryLock(RegistryLock&& other) noexcept : held_(other.held_) { other.held_ = false; }
    RegistryLock& operator=(RegistryLock&&) = delete;
    RegistryLock(const RegistryLock&) = delete;
    ~RegistryLock();

    // Waits for the lock of the registry in `app_data` (creating the folder and the lock file
    // when missing). Error: "verrou du registre : {}".
    static Result<RegistryLock> acquire(const std::filesystem::path& app_data);

private:
    RegistryLock() = default;
    bool held_ = false;
};

}  // namespace vantrel::spaces
