/*
 * Reads a whole file through POSIX calls, reporting any failure as an error code instead of an
 * exception.
 */
#include "util/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::file_read {

std::optional<std::string> whole(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error.assign(errno, std::system_category());
        return std::nullopt;
    }
    std::string content;
    struct stat st;
    size_t used = 0;
    // One byte beyond the reported size lets an unchanged file be read and its end seen without
    // regrowing; a file reporting no size, such as a pipe, starts at 64 KiB.
    content.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536);
    for (;;) {
        if (used == content.size()) content.resize(content.size() * 2);
        // An interrupted read is retried; the buffer doubles whenever it is full.
        const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
        if (n > 0) {
            used += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error.assign(errno, std::system_category());
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    content.resize(used);
    return content;
}

}  // namespace vantrel::file_read
