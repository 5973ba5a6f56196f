#include "ota/bundle_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vantrel::ota::bundle_files {

namespace {
std::mutex observer_mutex;
AccessObserver observer;

void report(const std::filesystem::path& path) {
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
    error.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error.assign(errno, std::system_category());
        return std::nullopt;
    }
    std::string content;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error.assign(errno, std::system_category());
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

}  // namespace vantrel::ota::bundle_files
