/*
 * Keeps the managed send's process-wide state and its lock across processes. A set keyed by
 * database path and token refuses a second concurrent attempt in this process. An flock on
 * "<path>.smtp-inflight/<token>" tells other processes the attempt is held, and InFlight's
 * destructor undoes both. A ledger holds closing receipts of accepted sends that could not be
 * written, matched by normalized path and token, until flush_ledger writes and removes them.
 */
#include "mail/smtp_client/managed/in_flight.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

namespace vantrel::smtp_client::managed {

namespace fs = std::filesystem;

namespace {

std::mutex& in_flight_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& in_flight_set() {
    static std::set<std::string> s;
    return s;
}

// The NUL separator keeps keys distinct. For example, path "a" with token "bc" and path "ab" with
// token "c" give different keys.
std::string key_of(const fs::path& path, std::string_view token) {
    std::string key = path.string();
    key.push_back('\0');
    key.append(token);
    return key;
}

struct Ledger {
    std::mutex mutex;
    std::vector<Unrecorded> entries;
};
Ledger& ledger() {
    static Ledger l;
    return l;
}

// The comparison is lexical: "/d/x/../s.db" equals "/d/s.db", but symlinks or a relative and an
// absolute form of one file do not match.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// An exclusive lock on the attempt's file, -1 when another process holds it, -2 when the file
// cannot be made (the guard then holds for this process only).
int lock_attempt_file(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // Reopening is tried at most 8 times. Each round that locks a file already unlinked by a
    // releasing holder starts over; after 8 such rounds the result is -2.
    for (int round = 0; round < 8; ++round) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -2;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            // Only EWOULDBLOCK means another holder; any other flock error gives -2, process-only.
            return e == EWOULDBLOCK ? -1 : -2;
        }
        // A holder that let go unlinks the file before closing it: a lock taken on an unlinked
        // file proves nothing, so the file is opened again.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
    return -2;
}

// Whether a live process holds the attempt's file.
bool file_held(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A missing file means not held. The file counts as held only when a shared lock is refused
    // with EWOULDBLOCK; a shared lock that succeeds is released by the close.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace

// For example, "/d/s.db" with token "t1" gives "/d/s.db.smtp-inflight/t1".
fs::path in_flight_file(const fs::path& path, std::string_view token) {
    fs::path folder = path;
    folder += ".smtp-inflight";
    return folder / std::string(token);
}

std::optional<InFlight> InFlight::hold(const fs::path& path, std::string_view token) {
    std::string key = key_of(path, token);
    {
        std::lock_guard guard(in_flight_mutex());
        // The in-process set is checked first, so a duplicate in this process is refused without
        // touching the file.
        if (!in_flight_set().insert(key).second) return std::nullopt;
    }
    fs::path file = in_flight_file(path, token);
    const int fd = lock_attempt_file(file);
    // Another process holds the file, so the set entry just added is removed again before
    // refusing.
    if (fd == -1) {
        std::lock_guard guard(in_flight_mutex());
        in_flight_set().erase(key);
        return std::nullopt;
    }
    if (fd == -2) std::fprintf(stderr, "[smtp_send_managed] verrou d'envoi en cours non posé (autres processus non avertis)\n");
    // With -2 the guard is still returned and protects this process only. The destructor skips the
    // file because fd_ is negative.
    return InFlight(std::move(key), std::move(file), fd);
}

InFlight::InFlight(InFlight&& other) noexcept
    : key_(std::move(other.key_)), lock_file_(std::move(other.lock_file_)), fd_(other.fd_) {
    other.fd_ = -1;
    // Clearing the source key makes its destructor a no-op, so the set entry is erased only once.
    other.key_.clear();
}

InFlight::~InFlight() {
    if (key_.empty()) return;
    // The file is unlinked before it is closed, which is what the inode check in lock_attempt_file
    // relies on.
    if (fd_ >= 0) {
        ::unlink(lock_file_.c_str());
        ::close(fd_);
    }
    std::lock_guard guard(in_flight_mutex());
    in_flight_set().erase(key_);
}

bool in_flight(const fs::path& path, std::string_view token) {
    {
        std::lock_guard guard(in_flight_mutex());
        if (in_flight_set().count(key_of(path, token))) return true;
    }
    return file_held(in_flight_file(path, token));
}

// Entries are not deduplicated, and ledger_entry returns the first one that matches.
void ledger_append(Unrecorded entry) {
    std::lock_guard guard(ledger().mutex);
    ledger().entries.push_back(std::move(entry));
}

std::optional<Receipt> ledger_entry(const fs::path& path, std::string_view token) {
    std::lock_guard guard(ledger().mutex);
    for (const auto& e : ledger().entries)
        if (same_path(e.path, path) && e.next.token == token) return e.next;
    return std::nullopt;
}

// The ledger mutex is held during the database writes. Entries whose write fails stay for a later
// flush.
std::vector<Receipt> flush_ledger(db::Connection& conn, const fs::path& path, const std::optional<std::string>& token) {
    std::lock_guard guard(ledger().mutex);
    std::vector<Receipt> written;
    auto& entries = ledger().entries;
    for (auto it = entries.begin(); it != entries.end();) {
        if (!same_path(it->path, path) || (token && it->next.token != *token)) {
            ++it;
            continue;
        }
        if (write_receipt(conn, it->previous, it->next)) {
            written.push_back(it->next);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    return written;
}

}  // namespace vantrel::smtp_client::managed
