/*
 * Checks whether the second launch argument names an existing backup file and, if so, emits its
 * path as an event from a detached thread after half a second.
 */
#include "app/backup_file_announcer.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "util/text.hpp"

namespace vantrel::backup_file_announcer {

std::optional<std::string> backup_file_argument(const std::vector<std::string>& args) {
    // Only `args[1]` is checked; with fewer than two arguments there is nothing to announce.
    if (args.size() < 2) return std::nullopt;
    const std::string& path = args[1];
    if (!text::ends_with(path, kExtension)) return std::nullopt;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

void announce(const std::vector<std::string>& args, Emit emit) {
    auto path = backup_file_argument(args);
    if (!path) return;
    // A thread that cannot start throws here, which fails the set-up step.
    std::thread([path = *path, emit = std::move(emit)] {
        // The half-second delay runs on the detached thread, so `announce` returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        emit(std::string(kEvent), nlohmann::json(path));
    }).detach();
}

}  // namespace vantrel::backup_file_announcer
