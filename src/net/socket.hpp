// TCP sockets: addresses, name resolution, a socket that owns its descriptor, non-blocking
// connect, time-outs, and a second handle on the same socket so that another thread can shut
// it down while a read or write is blocked on it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/io_error.hpp"

namespace vantrel::net {

using Millis = std::chrono::milliseconds;

class SocketAddress {
public:
    SocketAddress() = default;
    SocketAddress(const sockaddr* addr, socklen_t len);

    int family() const { return storage_.ss_family; }
    bool is_ipv4() const { return family() == AF_INET; }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t length() const { return length_; }
    uint16_t port() const;
    // "192.0.2.1:993" or "[2001:db8::1]:993".
    std::string to_string() const;

    bool operator==(const SocketAddress& other) const;

private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

// The address when `host` is an IPv4 or IPv6 literal (IPv6 without brackets), else nothing.
std::optional<SocketAddress> parse_ip_literal(std::string_view host, uint16_t port);

// Every address of (host, port) in the order the system resolver gives them. In the test
// variants a host named by the test-peer seam resolves to its test address instead.
IoResult<std::vector<SocketAddress>> resolve_system(const std::string& host, uint16_t port);

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A TCP stream socket of that address family (close-on-exec).
    static IoResult<Socket> create(int family);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release();
    void close();

    IoResult<Unit> set_nonblocking(bool on);
    // Starts connecting; true when the connection was made at once, false when it is under way
    // (a non-blocking socket).
    IoResult<bool> start_connect(const SocketAddress& address);
    // The pending error of a connect under way, if any (SO_ERROR, which reading clears).
    std::optional<IoError> take_error();
    // Whether the socket has a peer (a connect under way has none yet).
    bool has_peer() const;

    // Time-outs of blocking reads and writes; nothing means no time-out.
    IoResult<Unit> set_read_timeout(std::optional<Millis> timeout);
    IoResult<Unit> set_write_timeout(std::optional<Millis> timeout);
    IoResult<std::optional<Millis>> read_timeout() const;

    // A second descriptor on the same socket.
    IoResult<Socket> try_clone() const;
    // Shuts the socket down in both directions; reads blocked on it end. Errors are ignored.
    void shutdown_both() const;

    // One read (0: end of stream) and one write of a blocking socket; EINTR is retried.
    IoResult<size_t> read(char* buffer, size_t length);
    IoResult<size_t> write(const char* data, size_t length);

private:
    int fd_ = -1;
};

// Waits until `socket` is readable or writable (as asked) or `timeout` passes; true when ready.
bool wait_ready(int fd, bool for_write, Millis timeout);

}  // namespace vantrel::net
