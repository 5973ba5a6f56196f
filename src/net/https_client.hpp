// The HTTP(S) client of the application, on libcurl. One client per exchange, nothing shared
// between calls (no connection pool, no cookies, no cache):
//   - one total time-out for the whole exchange: connection, redirects, head and body;
//   - redirects followed by hand, each one judged by the caller's policy (or none followed, or
//     the client's default of at most ten);
//   - the head of the final response first, then its body, each wait stoppable from another
//     thread through an Interrupt;
//   - certificate and host-name verification always on; the proxy variables of the
//     environment as libcurl reads them;
//   - a request header that is not a valid HTTP header, or that names the connection or the
//     message framing (Host, Content-Length, Transfer-Encoding, Connection, Keep-Alive,
//     Proxy-Connection, TE, Trailer, Upgrade), fails the exchange before a byte is sent;
//   - no content coding is asked for (a caller's Accept-Encoding is not sent) and none is
//     undone: a response that carries one fails when its body is read.
// Errors are classed as the callers report them: time-out, redirect, connection, body, other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/message.hpp"
#include "http/url.hpp"
#include "util/result.hpp"

namespace vantrel::https_client {

using http::Headers;

enum class ErrorKind { Timeout, Redirect, Connect, Body, Transport };

struct ClientError {
    ErrorKind kind = ErrorKind::Transport;
    std::string message;  // French, for logs and diagnostics
};

// The exchange was stopped by its Interrupt; the request may or may not have reached the server.
struct Stopped {};

template <class T>
using Outcome = std::variant<T, ClientError, Stopped>;

// One redirect the server asks for: the next URL and the URLs already requested, the first
// request's URL at the head.
struct RedirectAttempt {
    const http::Url& next;
    const std::vector<http::Url>& previous;
};
// Ok to follow; an error text to refuse (the exchange then fails with kind Redirect).
using RedirectPolicy = std::function<Result<Unit>(const RedirectAttempt&)>;

enum class Redirects {
    None,     // a 3xx is the final response
    Policy,   // each redirect judged by Options::policy
    Default,  // at most ten, to http or https URLs
};

struct Options {
    std::chrono::milliseconds total_timeout{30000};
    std::optional<std::string> user_agent;  // sent when the request's headers carry none
    Redirects redirects = Redirects::Default;
    RedirectPolicy policy;
    std::optional<std::string> proxy;  // replaces the proxy variables of the environment
    size_t body_limit = 64u * 1024 * 1024;  // the largest response body read
};

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    http::Url url;
    Headers headers;
    std::optional<std::string> body;
};

struct Head {
    uint16_t status = 0;
    Headers headers;  // in the order received, names in lower case, values without outer spaces
    http::Url url;    // the URL that gave this final response
};

// Wakes a waiting exchange from any thread; harmless once the exchange is gone.
class Waker {
public:
    void wake();

private:
    friend class Exchange;
    std::mutex mutex_;
    void* multi_ = nullptr;
};

// What may stop a wait. Before each look at the transfer the exchange hands its waker to
// keep_waker, then asks stop_requested; a stop asked for meanwhile wakes it through the waker.
class Interrupt {
public:
    virtual ~Interrupt() = default;
    virtual void keep_waker(std::shared_ptr<Waker> waker) = 0;
    virtual bool stop_requested() const = 0;
};

class Exchange {
public:
    // Prepares the exchange; nothing is sent before the first wait. Error: the client could
    // not be built.
    static Result<std::unique_ptr<Exchange>> start(Options options, Request request);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the request and waits for the head of the final response.
    Outcome<Head> head(Interrupt* interrupt = nullptr);
    // After head: reads the whole body (at most Options::body_limit bytes).
    Outcome<std::string> body(Interrupt* interrupt = nullptr);
    // The same, telling `on_piece` the length of each piece of the body as it arrives, before
    // the limit is judged (what came with the head first, in one call).
    Outcome<std::string> body(Interrupt* interrupt, std::function<void(size_t)> on_piece);

    struct Impl;

private:
    explicit Exchange(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The request-header check of every exchange: empty when the header may be sent, else the
// reason it may not (French).
std::optional<std::string> header_refusal(std::string_view name, std::string_view value);

}  // namespace vantrel::https_client
