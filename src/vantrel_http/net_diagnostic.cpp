/*
 * Builds the network diagnostic the interface asks for: the compile-time OS and architecture, the
 * four proxy environment variables each reduced by reduce_proxy_value to host, port and a
 * credentials flag, a registry slot that stays empty here, and one timed GET to the product site's
 * origin. diagnostic() gathers these in that order. to_json turns them into ordered JSON with the
 * keys the interface reads, and the single registered command dumps that JSON as text. Nothing is
 * kept between calls.
 */
#include "vantrel_http/net_diagnostic.hpp"

#include <chrono>
#include <cstdlib>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "http/url.hpp"
#include "net/https_client.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"
#include "vantrel_http/budgets.hpp"
#include "vantrel_http/relay.hpp"

namespace vantrel::net_diagnostic {

namespace {

using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;

template <class T>
OJson or_null(const std::optional<T>& v) {
    // An absent value becomes JSON null rather than a dropped key, so every key of the report is
    // written.
    return v ? OJson(*v) : OJson();
}

std::optional<uint16_t> port_number(std::string_view s) {
    // parse_decimal is given 65535 as its bound, so any number it returns fits the uint16_t cast
    // below; text it rejects yields no port.
    auto n = text::parse_decimal(s, 65535);
    if (!n) return std::nullopt;
    return static_cast<uint16_t>(*n);
}

// Chosen at compile time; any platform other than these two reports "unknown".
constexpr const char* kOs =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "macos";
#else
    "unknown";
#endif

// The same compile-time choice, for the CPU architecture.
constexpr const char* kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

}  // namespace

OJson to_json(const std::optional<ProxyRedacted>& p) {
    // An unset variable serializes as null, while a set but unreadable one becomes an object whose
    // fields are null and false.
    if (!p) return OJson();
    OJson j;
    j["host"] = or_null(p->host);
    j["port"] = or_null(p->port);
    j["hadCredentials"] = p->hadCredentials;
    return j;
}

OJson to_json(const DiagnosticReseau& d) {
    OJson j;
    j["systeme"] = OJson{{"os", d.os}, {"arch", d.arch}};
    OJson env;
    env["httpProxy"] = to_json(d.proxyEnv.httpProxy);
    env["httpsProxy"] = to_json(d.proxyEnv.httpsProxy);
    env["allProxy"] = to_json(d.proxyEnv.allProxy);
    env["noProxy"] = to_json(d.proxyEnv.noProxy);
    j["proxyEnv"] = std::move(env);
    // Null here, since lire_registre_proxy_windows returns nothing, but the key is still written.
    j["proxyRegistreWindows"] = d.proxyRegistreWindows ? *d.proxyRegistreWindows : OJson();
    OJson control;
    control["succes"] = d.appelControle.succes;
    control["statutHttp"] = or_null(d.appelControle.statutHttp);
    control["dureeMs"] = or_null(d.appelControle.dureeMs);
    control["erreur"] = or_null(d.appelControle.erreur);
    j["appelControle"] = std::move(control);
    return j;
}

ProxyRedacted reduce_proxy_value(std::string_view value) {
    // A value that parses as a URL with a non-empty host gives its host, its port and whether a
    // user name or password was present; the credentials themselves are never copied.
    if (auto url = http::parse_url(value); url && url.value().host && !url.value().host->empty()) {
        const auto& u = url.value();
        return ProxyRedacted{*u.host, u.port, !u.username.empty() || !u.password.empty()};
    }
    // Fallback for bare text: any character other than letters, digits, '.', '-' and ':' gives all
    // nulls, so a value holding '@', '/', ',' or spaces is never copied. A NO_PROXY list such as
    // "localhost,.lan" therefore comes out as nulls.
    size_t colons = 0;
    for (char c : value) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == ':';
        if (!allowed) return ProxyRedacted{};
        colons += c == ':';
    }
    // Two or more colons, as in a bare IPv6 address, are refused rather than split.
    if (colons > 1) return ProxyRedacted{};
    const size_t colon = value.find(':');
    // With no colon, or a colon in first position, the whole text is kept as the host and no port
    // is given.
    if (colon == std::string_view::npos || colon == 0) return ProxyRedacted{std::string(value), std::nullopt, false};
    // "proxy.lan:8080" gives host proxy.lan and port 8080; a trailing colon hands port_number an
    // empty string.
    return ProxyRedacted{std::string(value.substr(0, colon)), port_number(value.substr(colon + 1)), false};
}

std::optional<ProxyRedacted> lire_var_proxy(const char* upper, const char* lower) {
    auto read = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !text::valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    // The lower-case name is tried only when the upper-case one is unset or not valid UTF-8. An
    // upper-case variable set to empty text stops the search and yields nothing.
    auto value = read(upper);
    if (!value) value = read(lower);
    if (!value || value->empty()) return std::nullopt;
    return reduce_proxy_value(*value);
}

ProxyEnvDiagnostic lire_proxy_env() {
    return ProxyEnvDiagnostic{lire_var_proxy("HTTP_PROXY", "http_proxy"), lire_var_proxy("HTTPS_PROXY", "https_proxy"),
                              lire_var_proxy("ALL_PROXY", "all_proxy"), lire_var_proxy("NO_PROXY", "no_proxy")};
}

std::optional<OJson> lire_registre_proxy_windows() { return std::nullopt; }

AppelControle appel_controle_vantrel() {
    AppelControle out;
    // The control target is the root path of the configured web-service origin; an unparsable
    // origin ends the call with only the error text set.
    auto url = http::parse_url(std::string(config::settings::kWebServiceOrigin) + "/");
    if (!url) {
        out.erreur = "client HTTP: adresse du site invalide (" + url.error() + ")";
        return out;
    }
    https_client::Options options;
    // The total timeout comes from budget() for "diagnostic", with 10 seconds passed in; redirects
    // follow the client's default handling.
    options.total_timeout = vantrel_http::budget("diagnostic", std::chrono::seconds(10));
    options.user_agent = std::string("Vantrel/") + std::string(config::kVersion) + " (diagnostic)";
    options.redirects = https_client::Redirects::Default;
    // Timing starts before the exchange opens, so the duration covers the connection and the wait
    // for the head. It stays null when the exchange cannot start.
    const auto start = Clock::now();
    auto exchange = https_client::Exchange::start(std::move(options), https_client::Request{"GET", url.value(), {}, {}});
    if (!exchange) {
        out.erreur = "client HTTP: " + exchange.error();
        return out;
    }
    auto head = exchange.value()->head();
    out.dureeMs = vantrel_http::whole_milliseconds(Clock::now() - start);
    // Any HTTP status counts as success, since the call only tests reachability; a client error
    // keeps only its message, and the body is never read.
    if (auto* h = std::get_if<https_client::Head>(&head)) {
        out.succes = true;
        out.statutHttp = h->status;
    } else if (auto* e = std::get_if<https_client::ClientError>(&head)) {
        out.erreur = e->message;
    }
    return out;
}

DiagnosticReseau diagnostic() {
    DiagnosticReseau d;
    // The registry read goes through blocking::run; if that run fails, proxyRegistreWindows stays
    // null and the rest of the diagnostic still runs.
    auto registry = blocking::run("vantrel_diagnostic_reseau", [] { return lire_registre_proxy_windows(); });
    if (registry) d.proxyRegistreWindows = registry.value();
    d.os = kOs;
    d.arch = kArch;
    d.proxyEnv = lire_proxy_env();
    // The control call comes last and is the only step that touches the network.
    d.appelControle = appel_controle_vantrel();
    return d;
}

std::vector<commands::Command> commands() {
    return {
        commands::Command{"vantrel_diagnostic_reseau", "net_diagnostic", commands::Mode::Async, nullptr, {},
                          "DiagnosticReseau",
                          [](commands::CommandCall&) -> Result<commands::Json> {
                              // The ordered JSON is dumped to text, so the interface sees the keys
                              // in the order they were written.
                              return bridge::json_text(to_json(diagnostic()).dump());
                          }},
    };
}

}  // namespace vantrel::net_diagnostic
