// A connected byte stream (plain TCP or TLS) as the protocol sessions use it: blocking reads
// and writes bounded by the socket's time-outs, which a session may change while it runs.
#pragma once

#include <optional>
#include <string_view>

#include "net/socket.hpp"

namespace vantrel::net {

class Stream {
public:
    virtual ~Stream() = default;
    // One read of at most `length` bytes; 0 means the peer ended the stream.
    virtual IoResult<size_t> read(char* buffer, size_t length) = 0;
    // Writes every byte or fails.
    virtual IoResult<Unit> write_all(std::string_view data) = 0;
    virtual IoResult<Unit> set_read_timeout(std::optional<Millis> timeout) = 0;
    virtual IoResult<Unit> set_write_timeout(std::optional<Millis> timeout) = 0;
    virtual IoResult<std::optional<Millis>> read_timeout() const = 0;
    // The socket under the stream (for a second handle, or its options).
    virtual const Socket& socket() const = 0;
};

// A plain TCP stream over a connected, blocking socket (the part of a STARTTLS session before
// the upgrade).
class TcpStream final : public Stream {
public:
    explicit TcpStream(Socket socket) : socket_(std::move(socket)) {}
    IoResult<size_t> read(char* buffer, size_t length) override { return socket_.read(buffer, length); }
    IoResult<Unit> write_all(std::string_view data) override;
    IoResult<Unit> set_read_timeout(std::optional<Millis> t) override { return socket_.set_read_timeout(t); }
    IoResult<Unit> set_write_timeout(std::optional<Millis> t) override { return socket_.set_write_timeout(t); }
    IoResult<std::optional<Millis>> read_timeout() const override { return socket_.read_timeout(); }
    const Socket& socket() const override { return socket_; }
    // Gives the socket back (to start TLS on it).
    Socket into_socket() && { return std::move(socket_); }

private:
    Socket socket_;
};

}  // namespace vantrel::net
