// TLS client connections over OpenSSL: TLS 1.2 or newer, the certificate chain verified against
// the system trust store (and, in the test variants only, the test CA of the test-peer seam),
// the host name checked, server name indication sent. Nothing here can turn a check off.
//
// A handshake can be stepped on a non-blocking socket (for callers that race several
// addresses) or run to its end with a time-out (STARTTLS, single connections).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/stream.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vantrel::net {

class TlsConnector {
public:
    // The client configuration. Error: the TLS library's text.
    static Expected<TlsConnector, std::string> client();
    SSL_CTX* context() const { return ctx_.get(); }

private:
    std::shared_ptr<SSL_CTX> ctx_;
};

class TlsStream;

class TlsHandshake {
public:
    enum class State { InProgress, Done, Failed };

    // Starts the client side for `host` on a connected socket, which is made non-blocking.
    // Error: the TLS library's text (or the system's for the socket).
    static Expected<TlsHandshake, std::string> start(const TlsConnector& connector, Socket socket,
                                                      const std::string& host);
    TlsHandshake(TlsHandshake&&) noexcept;
    TlsHandshake& operator=(TlsHandshake&&) noexcept;
    ~TlsHandshake();

    // One non-blocking step. After Failed, error() tells why.
    State step();
    // What the handshake waits for while in progress: the socket writable (else readable).
    bool wants_write() const { return wants_write_; }
    const std::string& error() const { return error_; }
    const Socket& socket() const { return socket_; }
    // After Done: the stream, its socket back in blocking mode.
    IoResult<std::unique_ptr<TlsStream>> finish() &&;

private:
    TlsHandshake() = default;
    SSL* ssl_ = nullptr;
    Socket socket_;
    bool wants_write_ = false;
    std::string error_;
};

class TlsStream final : public Stream {
public:
    TlsStream(SSL* ssl, Socket socket) : ssl_(ssl), socket_(std::move(socket)) {}
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    IoResult<size_t> read(char* buffer, size_t length) override;
    IoResult<Unit> write_all(std::string_view data) override;
    IoResult<Unit> set_read_timeout(std::optional<Millis> t) override { return socket_.set_read_timeout(t); }
    IoResult<Unit> set_write_timeout(std::optional<Millis> t) override { return socket_.set_write_timeout(t); }
    IoResult<std::optional<Millis>> read_timeout() const override { return socket_.read_timeout(); }
    const Socket& socket() const override { return socket_; }

private:
    SSL* ssl_;
    Socket socket_;
};

// Connects a blocking TCP socket to `address` within `timeout` (a non-blocking connect, then
// poll). Error "connection timed out" (kind TimedOut) when the time passes.
IoResult<Socket> connect_tcp(const SocketAddress& address, Millis timeout);

// The error of a handshake that did not end within its time.
inline constexpr std::string_view kHandshakeTimedOut = "TLS handshake timed out";

// Runs the whole handshake on `socket` within `timeout`. Error: the TLS library's text, or
// kHandshakeTimedOut.
Expected<std::unique_ptr<TlsStream>, std::string> tls_handshake(const TlsConnector& connector, Socket socket,
                                                                const std::string& host, Millis timeout);

}  // namespace vantrel::net
