// The update fetch: a GET with the updater's client, tried directly first and, when that
// attempt does not reach the server, once more through the system proxy that applies to the
// address. This platform knows no system proxy: the resolver answers none, so the first
// attempt's error stands. Also the command `updater_proxy_systeme` (always null here).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/commands.hpp"
#include "net/https_client.hpp"
#include "util/result.hpp"

namespace vantrel::updater_proxy {

// The head of a response and its exchange, from which the caller reads the body.
struct Response {
    std::unique_ptr<https_client::Exchange> exchange;
    https_client::Head head;
};

// The settings of a client, given an optional proxy address; or the error text.
using ClientFactory = std::function<Result<https_client::Options>(const std::optional<std::string>& proxy)>;
// The system proxy for an address: none, a proxy address, or an error text.
using Resolver = std::function<Result<std::optional<std::string>>(const std::string& address)>;

// One GET of `address` with `options`, waited for up to the head of the response. A
// response of any status is a response; a failure is the client's error (kind and text).
// An address that is not a URL or a client that cannot be built give kind Transport with
// "adresse invalide: {}" / "client HTTP: {}", and `no_fallback` set.
struct Failure {
    https_client::ClientError error;
    bool no_fallback = false;
};
std::variant<Response, Failure> send_get(const https_client::Options& options, const std::string& address);

// True for the failures a proxy might get past: connection, time-out, sending or receiving.
bool worth_a_proxy(const Failure& failure);

Result<Response> get_with_resolver(const ClientFactory& factory, const std::string& address, const Resolver& resolver);
// get_with_resolver with resolve_proxy run on the blocking pool ("updater_proxy_systeme").
Result<Response> get(const ClientFactory& factory, const std::string& address);

// No proxy, at once, whatever the address.
Result<std::optional<std::string>> resolve_proxy(const std::string& address);

std::vector<commands::Command> commands();

}  // namespace vantrel::updater_proxy
