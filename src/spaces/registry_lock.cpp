/*
 * Keeps one process-wide record shared by every RegistryLock: a recursive mutex held by the owning
 * thread, a depth count, and the descriptor carrying the flock. The first acquire of a thread
 * opens and locks the file, nested acquires only raise the depth, and the last destructor closes
 * it.
 */
#include "spaces/registry_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "spaces/files.hpp"
#include "util/text.hpp"

namespace vantrel::spaces {

namespace {

// A single instance for the whole process, returned by held().
struct Held {
    std::recursive_mutex threads;  // one thread at a time in this process
    int depth = 0;                 // guarded by `threads`
    int fd = -1;
};

Held& held() {
    static Held h;
    return h;
}

Error lock_error(int code) { return err(text::fill("verrou du registre : {}", {text::os_error(code)})); }

}  // namespace

Result<RegistryLock> RegistryLock::acquire(const std::filesystem::path& app_data) {
    Held& h = held();
    // Locked once for each acquire and unlocked once for each destructor, so the thread keeps the
    // mutex for each guard's whole life. Every error path unlocks before returning.
    h.threads.lock();
    if (h.depth == 0) {
        if (int e = create_dir_all(app_data, 0700)) {
            h.threads.unlock();
            return lock_error(e);
        }
        const auto path = app_data / kRegistryLockFile;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int e = errno;
            h.threads.unlock();
            return lock_error(e);
        }
        int rc;
        // Blocks until other processes release the file, and retries when a signal interrupts the
        // wait.
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            const int e = errno;
            ::close(fd);
            h.threads.unlock();
            return lock_error(e);
        }
        h.fd = fd;
    }
    ++h.depth;
    RegistryLock lock;
    lock.held_ = true;
    return lock;
}

RegistryLock::~RegistryLock() {
    if (!held_) return;
    Held& h = held();
    // Only the outermost guard closes the descriptor; nested guards leave the flock in place. A
    // moved-from guard has `held_` false and touches nothing.
    if (--h.depth == 0) {
        ::close(h.fd);  // releases the flock
        h.fd = -1;
    }
    h.threads.unlock();
}

}  // namespace vantrel::spaces
