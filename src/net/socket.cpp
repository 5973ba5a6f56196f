/*
 * Wraps POSIX TCP sockets. SocketAddress copies a sockaddr into sockaddr_storage and reads, prints
 * and compares it by family, and resolve_system turns a host into addresses. Socket owns one
 * descriptor and closes it when destroyed or move-assigned over. A caller creates a socket, may
 * make it non-blocking and start a connect, then polls with wait_ready and checks take_error and
 * has_peer until the connect ends. Reads and writes retry on EINTR, and failing calls report errno
 * through last_os_error.
 */
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/test_peers.hpp"

namespace vantrel::net {

SocketAddress::SocketAddress(const sockaddr* addr, socklen_t len) {
    // A length larger than sockaddr_storage is cut to its size, so the memcpy stays inside
    // storage_; a shorter one leaves the rest zeroed.
    length_ = std::min<socklen_t>(len, sizeof storage_);
    std::memcpy(&storage_, addr, length_);
}

// The port is stored in network byte order and returned in host order; a family other than IPv4 or
// IPv6 gives 0.
uint16_t SocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port());
    }
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
        // IPv6 text is bracketed so the port's colon cannot be read as part of the address: ::1 on
        // port 993 prints [::1]:993.
        return "[" + std::string(text) + "]:" + std::to_string(port());
    }
    return "?";
}

// IPv4 compares port and address, and IPv6 adds scope id and the 16 address bytes, so padding and
// flow info are ignored; other families compare raw bytes.
bool SocketAddress::operator==(const SocketAddress& other) const {
    if (family() != other.family()) return false;
    if (family() == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
        auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (family() == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
        auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
        return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
               std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, length_) == 0;
}

std::optional<SocketAddress> parse_ip_literal(std::string_view host, uint16_t port) {
    // inet_pton needs a NUL-terminated string, hence the copy of the view; IPv4 is tried before
    // IPv6.
    const std::string text(host);
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return SocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return SocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    return std::nullopt;
}

IoResult<std::vector<SocketAddress>> resolve_system(const std::string& host, uint16_t port) {
    // A host that test_peers maps to an address skips the system resolver and yields that single
    // address; if its ip does not parse as a literal, the normal lookup runs.
    if (auto test = test_peers::address_for(host)) {
        if (auto address = parse_ip_literal(test->ip, test->port)) return std::vector<SocketAddress>{*address};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // The port goes in as the service string so every returned address carries it; AF_UNSPEC asks
    // for both IPv4 and IPv6.
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // Only EAI_SYSTEM leaves the cause in errno; other codes take their text from
        // gai_strerror.
        if (rc == EAI_SYSTEM) return last_os_error();
        return fail(IoError::custom(IoKind::Other,
                                    std::string("failed to lookup address information: ") + gai_strerror(rc)));
    }
    std::vector<SocketAddress> out;
    for (addrinfo* p = list; p; p = p->ai_next) out.emplace_back(p->ai_addr, p->ai_addrlen);
    freeaddrinfo(list);
    return out;
}

Socket::~Socket() { close(); }

// The descriptor held before is closed before the other's is taken; self-assignment is skipped so
// it does not close its own descriptor.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Socket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IoResult<Socket> Socket::create(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return last_os_error();
    return Socket(fd);
}

IoResult<Unit> Socket::set_nonblocking(bool on) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0) return last_os_error();
    if (fcntl(fd_, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) return last_os_error();
    return Unit{};
}

IoResult<bool> Socket::start_connect(const SocketAddress& address) {
    if (::connect(fd_, address.addr(), address.length()) == 0) return true;
    // These three mean the connect goes on in the background and the caller must wait for the
    // socket to become writable.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) return false;
    return last_os_error();
}

std::optional<IoError> Socket::take_error() {
    int code = 0;
    socklen_t len = sizeof code;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &code, &len) != 0) return IoError::from_errno(errno);
    if (code != 0) return IoError::from_errno(code);
    return std::nullopt;
}

bool Socket::has_peer() const {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

namespace {

// A present time-out of zero or less is refused because a zero timeval means no time-out to the
// kernel; an absent one leaves tv zeroed, which clears it. 1500 ms becomes 1 s and 500000 µs.
IoResult<Unit> set_timeout(int fd, int option, std::optional<Millis> timeout) {
    timeval tv{};
    if (timeout) {
        if (timeout->count() <= 0)
            return fail(IoError::custom(IoKind::InvalidInput, "cannot set a 0 duration timeout"));
        tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
    }
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_os_error();
    return Unit{};
}

}  // namespace

IoResult<Unit> Socket::set_read_timeout(std::optional<Millis> timeout) { return set_timeout(fd_, SO_RCVTIMEO, timeout); }

IoResult<Unit> Socket::set_write_timeout(std::optional<Millis> timeout) { return set_timeout(fd_, SO_SNDTIMEO, timeout); }

IoResult<std::optional<Millis>> Socket::read_timeout() const {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return last_os_error();
    // A zero timeval reads back as nothing, matching how set_timeout clears it; sub-millisecond
    // parts are dropped.
    const auto ms = Millis(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
    if (ms.count() == 0) return std::optional<Millis>{};
    return std::optional<Millis>{ms};
}

IoResult<Socket> Socket::try_clone() const {
    const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_os_error();
    return Socket(fd);
}

void Socket::shutdown_both() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

IoResult<size_t> Socket::read(char* buffer, size_t length) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, length, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

IoResult<size_t> Socket::write(const char* data, size_t length) {
    for (;;) {
        const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

bool wait_ready(int fd, bool for_write, Millis timeout) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // A negative time-out is clamped to 0 so poll returns at once instead of waiting forever; a
    // poll error or an expired wait both give false.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
    return rc > 0;
}

}  // namespace vantrel::net
