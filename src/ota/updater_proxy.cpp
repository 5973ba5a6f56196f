/*
 * Fetches update resources: one direct GET and, only for failures a proxy could get around, one
 * more through the proxy the resolver names. send_get waits up to the response head and sorts the
 * outcome into a Response or a Failure, worth_a_proxy decides on the retry, and get_with_resolver
 * chains both with the client factory. get supplies resolve_proxy on the blocking pool, which here
 * always answers no proxy.
 */
#include "ota/updater_proxy.hpp"

#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace vantrel::updater_proxy {

using https_client::ClientError;
using https_client::ErrorKind;

std::variant<Response, Failure> send_get(const https_client::Options& options, const std::string& address) {
    auto url = http::parse_url(address);
    // Bad-URL and client-build failures set no_fallback: a proxy cannot repair the address or the
    // settings.
    if (!url) return Failure{{ErrorKind::Transport, "adresse invalide: " + url.error()}, true};
    auto exchange = https_client::Exchange::start(options, https_client::Request{"GET", url.value(), {}, {}});
    if (!exchange) return Failure{{ErrorKind::Transport, "client HTTP: " + exchange.error()}, true};
    auto head = exchange.value()->head();
    // Errors from the exchange keep their own kind, so a connect or time-out failure can still
    // earn a proxy attempt.
    if (auto* e = std::get_if<ClientError>(&head)) return Failure{*e, false};
    if (std::holds_alternative<https_client::Stopped>(head))
        return Failure{{ErrorKind::Transport, "échange interrompu"}, false};
    // Only the head has been read; the exchange moves to the caller, who reads the body from it.
    return Response{std::move(exchange).value(), std::get<https_client::Head>(std::move(head))};
}

bool worth_a_proxy(const Failure& failure) {
    if (failure.no_fallback) return false;
    const ErrorKind kind = failure.error.kind;
    return kind == ErrorKind::Connect || kind == ErrorKind::Timeout || kind == ErrorKind::Transport;
}

Result<Response> get_with_resolver(const ClientFactory& factory, const std::string& address, const Resolver& resolver) {
    auto direct = factory(std::nullopt);
    if (!direct) return Error{direct.error()};
    auto first = send_get(direct.value(), address);
    if (auto* response = std::get_if<Response>(&first)) return std::move(*response);
    const Failure& failure = std::get<Failure>(first);
    if (!worth_a_proxy(failure)) return err(failure.error.message);
    auto proxy = resolver(address);
    // A resolver error or no proxy leaves the direct attempt's message as the result; the
    // resolver's own error text is dropped.
    if (!proxy || !proxy.value()) return err(failure.error.message);
    auto through = factory(*proxy.value());
    if (!through) return Error{through.error()};
    auto second = send_get(through.value(), address);
    if (auto* response = std::get_if<Response>(&second)) return std::move(*response);
    return err("connexion directe impossible ; repli proxy impossible : " + std::get<Failure>(second).error.message);
}

Result<std::optional<std::string>> resolve_proxy(const std::string&) { return std::optional<std::string>{}; }

Result<Response> get(const ClientFactory& factory, const std::string& address) {
    return get_with_resolver(factory, address, [](const std::string& url) -> Result<std::optional<std::string>> {
        return blocking::run("updater_proxy_systeme", [&url] { return resolve_proxy(url); });
    });
}

std::vector<commands::Command> commands() {
    using commands::CommandCall;
    using commands::Json;
    return {
        commands::Command{"updater_proxy_systeme", "updater_proxy", commands::Mode::Async, nullptr, {}, "string | null",
                          [](CommandCall& call) -> Result<Json> {
                              return call.work([]() -> Json { return Json(); });
                          }},
    };
}

}  // namespace vantrel::updater_proxy
