/*
 * Low-level POSIX file helpers for the spaces code. read_file reads a whole file and maps "does
 * not exist" to an empty value rather than an error. exists_no_follow checks for a path without
 * following links. create_dir_all creates missing folders recursively. plain_relative_path accepts
 * only relative paths that cannot climb upward.
 */
#include "spaces/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.hpp"

namespace vantrel::spaces {

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT means absent; permission and other errors are reported with the system's
        // text.
        if (errno == ENOENT) return std::optional<std::string>();
        return err(text::os_error(errno));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Interrupted reads are retried, so a signal never truncates the content.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            int e = errno;
            ::close(fd);
            return err(text::os_error(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

bool exists_no_follow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int create_dir_all(const std::filesystem::path& path, unsigned mode) {
    if (path.empty()) return ENOENT;
    // Example "a/b/c" with none existing: mkdir fails with ENOENT, "a/b" is created recursively,
    // which creates "a" first, and then "c" is retried.
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    int e = errno;
    // Recursion stops at a path that is its own parent or has no relative part, so a missing root
    // never loops; the parent call uses the default mode.
    if (e == ENOENT && path.has_relative_path() && path.parent_path() != path) {
        if (int parent = create_dir_all(path.parent_path()); parent != 0) return parent;
        if (::mkdir(path.c_str(), mode) == 0) return 0;
        e = errno;
    }
    struct stat st;
    // An existing directory counts as success, including one created concurrently; an existing
    // non-directory returns the mkdir error.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return e;
}

bool plain_relative_path(const std::filesystem::path& path) {
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
    bool first = true;
    for (const auto& part : path) {
        const std::string s = part.string();
        if (s.empty()) continue;  // a final separator
        // "./x" and "x/../y" fail, while "x/./y" passes; an empty path has no parts and passes.
        if (s == ".." || (s == "." && first)) return false;
        first = false;
    }
    return true;
}

}  // namespace vantrel::spaces
