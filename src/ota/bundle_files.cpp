/*
 * Every stat and whole-file read of a bundle file goes through report, which passes the path to
 * the current observer under a mutex before the file is touched. set_access_observer swaps that
 * observer under the same mutex.
 */
#include "ota/bundle_files.hpp"

#include <sys/stat.h>

#include <mutex>

#include "util/file_read.hpp"

namespace vantrel::ota::bundle_files {

namespace {
std::mutex observer_mutex;
AccessObserver observer;

void report(const std::filesystem::path& path) {
    // The observer runs while the non-recursive mutex is held, so it must not call
    // set_access_observer or the functions below.
    std::lock_guard guard(observer_mutex);
    if (observer) observer(path);
}
}  // namespace

void set_access_observer(AccessObserver next) {
    std::lock_guard guard(observer_mutex);
    observer = std::move(next);
}

bool is_regular_file(const std::filesystem::path& path) {
    report(path);
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_whole(const std::filesystem::path& path, std::error_code& error) {
    report(path);
    return file_read::whole(path, error);
}

}  // namespace vantrel::ota::bundle_files
