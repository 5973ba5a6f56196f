/*
 * Builds OpenSSL client contexts, runs client handshakes on connected sockets and wraps the result
 * as a blocking Stream. TlsConnector::client sets up a shared SSL_CTX; TlsHandshake::start makes
 * the socket non-blocking and binds an SSL to the host, step is repeated with waits chosen by
 * wants_write until Done or Failed, and finish returns the socket to blocking mode inside a
 * TlsStream. connect_tcp and tls_handshake run these steps in loops bounded by a deadline.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include "config/test_peers.hpp"
#include "util/text.hpp"

namespace vantrel::net {

namespace {

// The first error of the thread's OpenSSL queue as text, the queue emptied.
std::string library_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Prefers the library's queued error, adding the certificate verify reason when verification
// failed; with no queued text it falls back to the saved errno, then to an EOF message, then to
// the numeric SSL_get_error kind.
std::string handshake_error(SSL* ssl, int rc) {
    const int kind = SSL_get_error(ssl, rc);
    // errno is saved before library_error and the verify lookups run, since they may change it.
    const int saved_errno = errno;
    std::string text = library_error();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        const std::string reason = X509_verify_cert_error_string(verify);
        text = text.empty() ? "certificate verify failed (" + reason + ")" : text + " (" + reason + ")";
    }
    if (!text.empty()) return text;
    if (kind == SSL_ERROR_SYSCALL && saved_errno != 0) return text::os_error(saved_errno);
    if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) return "unexpected EOF during the TLS handshake";
    return "TLS handshake failed (error " + std::to_string(kind) + ")";
}

}  // namespace

Expected<TlsConnector, std::string> TlsConnector::client() {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return fail(library_error());
    TlsConnector connector;
    connector.ctx_.reset(raw, SSL_CTX_free);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return fail(library_error());
    // With no callback, a failed chain or host check aborts the handshake.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // A peer that closes without close_notify ends the stream like any TCP close: the IMAP and
    // SMTP exchanges carry their own framing.
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    // AUTO_RETRY lets SSL_read and SSL_write on a blocking socket retry past handshake messages
    // instead of returning WANT_READ.
    SSL_CTX_set_mode(raw, SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_set_default_verify_paths(raw) != 1) return fail(library_error());
    // The extra CA file is added on top of the default verify paths, not in place of them.
    if (auto extra = test_peers::extra_ca_file()) {
        if (SSL_CTX_load_verify_locations(raw, extra->c_str(), nullptr) != 1) {
            const std::string why = library_error();
            return fail("test CA " + *extra + ": " + why);
        }
    }
    return connector;
}

Expected<TlsHandshake, std::string> TlsHandshake::start(const TlsConnector& connector, Socket socket,
                                                        const std::string& host) {
    // Made non-blocking first so that step never blocks.
    if (auto nb = socket.set_nonblocking(true); !nb) return fail(nb.error().text);
    ERR_clear_error();
    TlsHandshake h;
    h.socket_ = std::move(socket);
    h.ssl_ = SSL_new(connector.context());
    if (!h.ssl_) return fail(library_error());
    if (SSL_set_fd(h.ssl_, h.socket_.fd()) != 1) return fail(library_error());
    SSL_set_connect_state(h.ssl_);
    // Only whether host parses as an address matters here, so the port is 0.
    if (parse_ip_literal(host, 0)) {
        // An address literal is checked against the certificate's IP entries; no SNI for it.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h.ssl_), host.c_str()) != 1) return fail(library_error());
    } else {
        if (host.empty()) return fail(std::string("no host name to verify"));
        // Wildcards match only as a whole left-most label such as *.example.org, not partial ones
        // such as w*.example.org.
        SSL_set_hostflags(h.ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // set1_host drives the certificate name check and set_tlsext_host_name sends SNI; both use
        // the same host.
        if (SSL_set1_host(h.ssl_, host.c_str()) != 1) return fail(library_error());
        if (SSL_set_tlsext_host_name(h.ssl_, host.c_str()) != 1) return fail(library_error());
    }
    return h;
}

TlsHandshake::TlsHandshake(TlsHandshake&& o) noexcept
    : ssl_(o.ssl_), socket_(std::move(o.socket_)), wants_write_(o.wants_write_), error_(std::move(o.error_)) {
    o.ssl_ = nullptr;
}

TlsHandshake& TlsHandshake::operator=(TlsHandshake&& o) noexcept {
    if (this != &o) {
        if (ssl_) SSL_free(ssl_);
        ssl_ = o.ssl_;
        o.ssl_ = nullptr;
        socket_ = std::move(o.socket_);
        wants_write_ = o.wants_write_;
        error_ = std::move(o.error_);
    }
    return *this;
}

TlsHandshake::~TlsHandshake() {
    if (ssl_) SSL_free(ssl_);
}

TlsHandshake::State TlsHandshake::step() {
    // errno and the error queue are cleared so handshake_error sees only this step's failure;
    // WANT_READ or WANT_WRITE records which readiness the caller must wait for.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return State::Done;
    const int kind = SSL_get_error(ssl_, rc);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        wants_write_ = kind == SSL_ERROR_WANT_WRITE;
        return State::InProgress;
    }
    error_ = handshake_error(ssl_, rc);
    return State::Failed;
}

// Ownership of ssl_ passes to the stream, and ssl_ is nulled so this handshake's destructor does
// not free it.
IoResult<std::unique_ptr<TlsStream>> TlsHandshake::finish() && {
    if (auto b = socket_.set_nonblocking(false); !b) return fail(b.error());
    SSL* ssl = ssl_;
    ssl_ = nullptr;
    return std::make_unique<TlsStream>(ssl, std::move(socket_));
}

TlsStream::~TlsStream() {
    if (ssl_) SSL_free(ssl_);
}

IoResult<size_t> TlsStream::read(char* buffer, size_t length) {
    // SSL_read takes an int length, so one read asks for at most 2^30 bytes.
    const int want = static_cast<int>(std::min<size_t>(length, 1 << 30));
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, buffer, want);
    if (n > 0) return static_cast<size_t>(n);
    const int saved_errno = errno;
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_ZERO_RETURN: return size_t{0};
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // A blocking socket whose read time-out expired.
            return fail(IoError::from_errno(saved_errno == EAGAIN || saved_errno == ETIMEDOUT ? saved_errno : EAGAIN));
        case SSL_ERROR_SYSCALL:
            // A syscall error with errno 0 is an EOF without close_notify, returned as end of
            // stream.
            if (saved_errno != 0) return fail(IoError::from_errno(saved_errno));
            ERR_clear_error();
            return size_t{0};
        default: {
            std::string text = library_error();
            return fail(IoError::custom(IoKind::Other, text.empty() ? "TLS read failed" : text));
        }
    }
}

IoResult<Unit> TlsStream::write_all(std::string_view data) {
    while (!data.empty()) {
        // Each round sends at most 2^30 bytes and drops what was written, so a larger buffer takes
        // several rounds.
        const int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(ssl_, data.data(), want);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        const int saved_errno = errno;
        switch (SSL_get_error(ssl_, n)) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                return fail(IoError::from_errno(saved_errno == EAGAIN || saved_errno == ETIMEDOUT ? saved_errno : EAGAIN));
            case SSL_ERROR_SYSCALL:
                // An EOF while writing, with no errno set, is reported as a broken pipe, as a
                // clean close is.
                return fail(saved_errno != 0 ? IoError::from_errno(saved_errno) : IoError::from_errno(EPIPE));
            case SSL_ERROR_ZERO_RETURN: return fail(IoError::from_errno(EPIPE));
            default: {
                std::string text = library_error();
                return fail(IoError::custom(IoKind::Other, text.empty() ? "TLS write failed" : text));
            }
        }
    }
    return Unit{};
}

namespace {

Millis left_until(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

IoResult<Socket> connect_tcp(const SocketAddress& address, Millis timeout) {
    auto created = Socket::create(address.family());
    if (!created) return fail(created.error());
    Socket socket = std::move(created.value());
    if (auto nb = socket.set_nonblocking(true); !nb) return fail(nb.error());
    auto started = socket.start_connect(address);
    if (!started) return fail(started.error());
    // The deadline starts once the connect has begun, and each wait gets only the time left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!started.value()) {
        const Millis left = left_until(deadline);
        if (left.count() <= 0) return fail(IoError::custom(IoKind::TimedOut, "connection timed out"));
        // A wait that ends without readiness loops back so the deadline check decides whether to
        // stop.
        if (!wait_ready(socket.fd(), true, left)) continue;
        if (auto e = socket.take_error()) return fail(*e);
        // Writable with no pending error but no peer yet means the connect has not ended, so the
        // loop waits again.
        if (socket.has_peer()) break;
    }
    if (auto b = socket.set_nonblocking(false); !b) return fail(b.error());
    return socket;
}

Expected<std::unique_ptr<TlsStream>, std::string> tls_handshake(const TlsConnector& connector, Socket socket,
                                                                const std::string& host, Millis timeout) {
    auto started = TlsHandshake::start(connector, std::move(socket), host);
    if (!started) return fail(started.error());
    TlsHandshake h = std::move(started.value());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto state = h.step();
        if (state == TlsHandshake::State::Failed) return fail(h.error());
        if (state == TlsHandshake::State::Done) break;
        const Millis left = left_until(deadline);
        if (left.count() <= 0) return fail(std::string(kHandshakeTimedOut));
        // The wait's result is ignored: the next step either moves on or asks to wait again, and
        // the deadline check ends the loop.
        wait_ready(h.socket().fd(), h.wants_write(), left);
    }
    // finish puts the socket back in blocking mode; its IoError is reduced to text to fit this
    // function's error type.
    auto stream = std::move(h).finish();
    if (!stream) return fail(stream.error().text);
    return std::move(stream.value());
}

}  // namespace vantrel::net
