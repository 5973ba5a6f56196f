/*
 * Relays one HTTPS exchange from the web view to the update or web-service origin and answers with
 * the response as JSON text. relay() checks the URL, the operation context and the method, claims
 * a RequestLease in the control registry, decodes and size-checks the body, and can pin an import
 * acknowledgement. execute_request_controlled then runs head and body with the lease's stop
 * signal, so a cancel can end the wait. The reserve and cancel commands share that registry, and
 * the quarantine and diagnostic fetches reuse the host check, error-kind words and millisecond
 * fields defined here.
 */
#include "vantrel_http/relay.hpp"

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "http/status.hpp"
#include "register/appel_import/ack_permits.hpp"
#include "runtime/blocking.hpp"
#include "runtime/events.hpp"
#include "util/text.hpp"
#include "vantrel_http/budgets.hpp"
#include "vantrel_http/control.hpp"

namespace vantrel::vantrel_http {

namespace {

using Clock = std::chrono::steady_clock;
using commands::Command;
using commands::CommandCall;
using commands::Json;

const std::string kUserAgent = std::string("Vantrel/") + std::string(config::kVersion) + " (relais)";

// Only a–z change and every other byte is kept, so "post" becomes "POST" before the allowed-method
// check.
std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The largest Base64 text whose bytes can fit the body limit.
constexpr size_t kLongestBase64 = (64u * 1024 * 1024 + 2) / 3 * 4;

Result<https_client::Options> request_client(const std::string& method) {
    https_client::Options options;
    options.total_timeout = budget("relay", std::chrono::seconds(30));
    options.user_agent = kUserAgent;
    // POST follows no redirect at all, while every other method follows redirects only through
    // politique_de_redirection.
    if (method == "POST") {
        options.redirects = https_client::Redirects::None;
    } else {
        options.redirects = https_client::Redirects::Policy;
        options.policy = politique_de_redirection;
    }
    return options;
}

void emit_progress(const std::optional<std::string>& progress_id, std::string_view phase, uint16_t status) {
    // Without a valid progress id no events are sent, and the interface gets only the final
    // answer.
    if (!progress_id) return;
    events::emit(kProgressEvent, Json{{"id", *progress_id}, {"phase", phase}, {"status", status}});
}

// Visible ASCII and horizontal tab only.
bool plain_value(std::string_view v) {
    // A control byte other than tab, DEL, or any byte from 0x80 up (UTF-8 text included) drops the
    // whole header.
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

Result<std::string> execute_request_controlled(https_client::Exchange& exchange, control::RequestLease& lease,
                                               const std::optional<std::string>& progress_id) {
    const auto start = Clock::now();
    emit_progress(progress_id, "request", 0);
    // The lease's stop signal serves as the interrupt, so a cancel from vantrel_http_cancel ends
    // the wait with Stopped, which is answered as kStopped.
    auto head = exchange.head(&lease.stop());
    if (std::holds_alternative<https_client::Stopped>(head)) return err(kStopped);
    if (auto* e = std::get_if<https_client::ClientError>(&head))
        return err(transport_diagnostic(*e, "request", 0, Clock::now() - start));
    const auto& response = std::get<https_client::Head>(head);
    // The second progress event carries the status once the head has arrived.
    emit_progress(progress_id, "body", response.status);

    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto& [name, value] : response.headers) {
        // The length and encoding headers are left out, as are values that fail plain_value. The
        // rest keep their order as [name, value] pairs.
        if (name == "content-length" || name == "content-encoding" || !plain_value(value)) continue;
        headers.push_back({name, value});
    }
    auto body = exchange.body(&lease.stop());
    if (std::holds_alternative<https_client::Stopped>(body)) return err(kStopped);
    if (auto* e = std::get_if<https_client::ClientError>(&body))
        return err(transport_diagnostic(*e, "body", response.status, Clock::now() - start));

    nlohmann::ordered_json out;
    out["status"] = response.status;
    out["statusText"] = std::string(http::reason_phrase(response.status));
    out["headers"] = std::move(headers);
    // Base64 needs no JSON escaping: the body's text goes in as it is, without a second copy
    // through the JSON writer.
    std::string text = out.dump();
    const std::string encoded = text::base64_encode(std::get<std::string>(body));
    // dump() ends with the closing brace, which is removed so that bodyBase64 can be appended as
    // the last key. For a body "hi" the text ends ,"headers":[],"bodyBase64":"aGk="}.
    text.pop_back();
    text.reserve(text.size() + encoded.size() + 16);
    text += ",\"bodyBase64\":\"";
    text += encoded;
    text += "\"}";
    return text;
}

// A list of [name, value] text pairs, read as the command layer reads its arguments.
std::vector<std::pair<std::string, std::string>> read_pairs(const CommandCall& call, std::string_view key) {
    // Each failure throws an ArgumentError carrying the command layer's own error text for this
    // key, so it reads like any other argument refusal; an empty list gives no pairs.
    const Json list = call.arg<Json>(key);
    auto refuse = [&](std::string reason) { return commands::ArgumentError{call.error_text(key, reason)}; };
    if (!list.is_array()) throw refuse(commands::mismatch_reason(list, "a sequence"));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : list) {
        // Each item must be a two-element array of strings, as in [["Accept","text/html"]], and
        // the first bad item stops the read.
        if (!item.is_array()) throw refuse(commands::mismatch_reason(item, "a tuple of size 2"));
        if (item.size() != 2)
            throw refuse(text::fill("invalid length {}, expected a tuple of size 2", {std::to_string(item.size())}));
        for (const auto& part : item)
            if (!part.is_string()) throw refuse(commands::mismatch_reason(part, "a string"));
        out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
    return out;
}

}  // namespace

const std::vector<std::string>& allowed_hosts() {
    // Computed once, from the host of each configured origin that parses with a non-empty host; an
    // origin that does not parse adds no host.
    static const std::vector<std::string> hosts = [] {
        std::vector<std::string> out;
        for (const char* origin : {config::settings::kUpdateOrigin, config::settings::kWebServiceOrigin}) {
            auto url = http::parse_url(origin);
            if (url && url.value().host && !url.value().host->empty()) out.push_back(*url.value().host);
        }
        return out;
    }();
    return hosts;
}

std::string host_shown(const http::Url& url) {
    // Used in refusal messages, so that a URL without a host still shows something readable.
    return url.host && !url.host->empty() ? *url.host : std::string("<none>");
}

bool https_host_allowed(const http::Url& url, const std::vector<std::string>& hosts) {
    // The scheme and host must match exactly, and the effective port must be 443, so an explicit
    // :443 passes while :8443 does not. Any user name or password refuses the URL.
    if (url.scheme != "https" || !url.host) return false;
    if (std::find(hosts.begin(), hosts.end(), *url.host) == hosts.end()) return false;
    return url.effective_port() == 443 && url.username.empty() && url.password.empty();
}

std::string_view kind_word(https_client::ErrorKind kind) {
    switch (kind) {
        case https_client::ErrorKind::Timeout: return "timeout";
        case https_client::ErrorKind::Redirect: return "redirect";
        case https_client::ErrorKind::Connect: return "connect";
        case https_client::ErrorKind::Body: return "body";
        case https_client::ErrorKind::Transport: return "transport";
    }
    // Reached only by a value outside the listed enumerators.
    return "transport";
}

uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
    // Negative durations count as zero, and seconds and remainder are taken apart: 2345678901 ns
    // gives 2*1000 + 345 = 2345 ms.
    const auto ns = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
    return ns / 1000000000u * 1000u + ns % 1000000000u / 1000000u;
}

// Capped at 99999999, so the field never exceeds eight digits.
uint64_t elapsed_field(std::chrono::nanoseconds elapsed) { return std::min<uint64_t>(whole_milliseconds(elapsed), 99999999u); }

Result<http::Url> check_url(std::string_view text) {
    auto url = http::parse_url(text);
    if (!url) return err("URL invalide: " + url.error());
    // The scheme gets its own message here, though https_host_allowed would refuse it as well.
    if (url.value().scheme != "https") return err("schéma non autorisé (https requis)");
    if (!hote_autorise(url.value())) return err("hôte non autorisé: " + host_shown(url.value()));
    return url;
}

bool hote_autorise(const http::Url& url) { return https_host_allowed(url, allowed_hosts()); }

Result<Unit> politique_de_redirection(const https_client::RedirectAttempt& attempt) {
    if (!hote_autorise(attempt.next))
        return err("redirection refusée vers un hôte non autorisé: " + host_shown(attempt.next));
    // The same depth rule as the quarantine policy, but this message names the refused host.
    if (attempt.previous.size() > 2) return err("trop de redirections");
    return Unit{};
}

bool valid_control(const std::optional<std::string>& operation_id,
                   const std::optional<operation_contract::OperationContext>& context, const http::Url& url) {
    using namespace operation_contract;
    // Either both the operation id and the context are given, or neither; a relay without them
    // runs under a fresh reservation.
    if (!operation_id && !context) return true;
    if (!operation_id || !context) return false;
    const std::string path = url.path();
    // The context must describe this exact exchange: step "http.exchange", owned by the operation
    // id, with the URL path as object and the origin plus that path as target.
    if (context->step != "http.exchange" || context->ownerId != *operation_id || context->objectId != path) return false;
    if (!context->targetId || *context->targetId != url.origin() + path) return false;
    // The context's JSON is settled from a Running state with an Unknown effect against Completed
    // evidence of kind "unknown", and only an Unknown result is accepted.
    const Json c = context->to_json_value();
    const auto effect = settle_operation(operation_state(c, ExecutionState::Running, EffectOutcome::Unknown),
                                         operation_evidence(c, ExecutionState::Completed, Json{{"kind", "unknown"}}));
    return effect == EffectOutcome::Unknown;
}

std::string transport_diagnostic(const https_client::ClientError& error, std::string_view phase, uint16_t status,
                                 std::chrono::nanoseconds elapsed) {
    return text::fill("VANTREL_HTTP_ERROR|{}|{}|{}|{}|{}",
                      {phase, kind_word(error.kind), std::to_string(status), std::to_string(elapsed_field(elapsed)),
                       config::kVersion});
}

bool progress_id_valid(std::string_view id) {
    // Only the length and character set are checked, 36 hex digits or hyphens, so the hyphen
    // positions are not.
    if (id.size() != 36) return false;
    for (char c : id)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

Result<std::string> relay(const std::string& owner, RelayRequest rq) {
    auto url = check_url(rq.url);
    if (!url) return Error{url.error()};
    // A mismatched context is answered with the same unknown-operation code as an unknown id.
    if (!valid_control(rq.operation_id, rq.operation_context, url.value())) return err(control::kOperationUnknown);
    // Claims the given reserved id, or reserves and claims a new one when none is given. Every
    // later refusal returns and destroys the lease, which removes the id, so a reserved id cannot
    // be retried after one.
    auto lease = control::RequestLease::start(owner, rq.operation_id);
    if (!lease) return Error{lease.error()};

    const std::string method = to_upper_ascii(rq.method);
    auto options = request_client(method);
    if (!options) return err("client HTTP: " + options.error());
    // The method is checked only after the lease is claimed, so an unsupported method also uses up
    // the id.
    if (method != "GET" && method != "POST") return err("méthode non autorisée: " + method);

    std::optional<std::string> body;
    if (rq.body_base64) {
        // There are two size checks: the text length before decoding, then the decoded size
        // against the client's body limit.
        if (rq.body_base64->size() > kLongestBase64) return err("corps illisible: corps de plus de 64 Mio");
        auto decoded = text::base64_decode_checked(*rq.body_base64);
        if (!decoded) return err("corps illisible: " + decoded.error());
        if (decoded.value().size() > options.value().body_limit) return err("corps illisible: corps de plus de 64 Mio");
        body = std::move(decoded).value();
    }

    std::optional<appel_import::AckPin> pin;
    if (rq.appel_ack_permit) {
        // An ack permit needs the method exactly as given to be "POST" (not upper-cased), plus an
        // operation id and a body; otherwise it is refused as unconfirmed.
        if (rq.method != "POST" || !rq.operation_id || !body) return err(appel_import::kAckUnconfirmed);
        // start_ack runs through blocking::run with the permit, the id, the URL text and the
        // decoded body, and the pin it returns is held until relay returns.
        auto pinned = blocking::run("appel_ack", [&]() {
            return appel_import::start_ack(*rq.appel_ack_permit, *rq.operation_id, rq.url, *body);
        });
        if (!pinned) return Error{pinned.error()};
        pin.emplace(std::move(pinned).value());
    }

    std::optional<std::string> progress_id;
    // An invalid progress id is dropped without refusing the request.
    if (rq.progress_id && progress_id_valid(*rq.progress_id)) progress_id = rq.progress_id;

    // Whatever the outcome, the exchange ends first, then the pin is released, then the lease
    // removes the id from the registry (locals go in reverse order).
    auto exchange = https_client::Exchange::start(
        std::move(options).value(), https_client::Request{method, url.value(), std::move(rq.headers), std::move(body)});
    if (!exchange) return err("client HTTP: " + exchange.error());
    // The response text or error from execute_request_controlled is returned as it is.
    return execute_request_controlled(*exchange.value(), lease.value(), progress_id);
}

std::vector<Command> commands() {
    return {
        Command{"vantrel_http_relay", "vantrel_http", commands::Mode::Async, nullptr,
                {"url", "method", "headers", "bodyBase64", "progressId", "operationId", "operationContext",
                 "appelAckPermit"},
                "RelayResponse",
                [](CommandCall& call) -> Result<Json> {
                    RelayRequest rq;
                    rq.url = call.arg<std::string>("url");
                    rq.method = call.arg<std::string>("method");
                    rq.headers = read_pairs(call, "headers");
                    rq.body_base64 = call.optional_arg<std::string>("bodyBase64");
                    rq.progress_id = call.optional_arg<std::string>("progressId");
                    rq.operation_id = call.optional_arg<std::string>("operationId");
                    rq.operation_context = call.optional_arg<operation_contract::OperationContext>("operationContext");
                    rq.appel_ack_permit = call.optional_arg<std::string>("appelAckPermit");
                    // The owner is the calling web view's label, which must match the label that
                    // reserved the id.
                    auto answer = relay(call.invocation().caller.window_label, std::move(rq));
                    if (!answer) return Error{answer.error()};
                    return bridge::json_text(answer.value());
                }},
        Command{"vantrel_http_reserve", "vantrel_http", commands::Mode::Async, nullptr, {}, "Reservation",
                [](CommandCall& call) -> Result<Json> {
                    const std::string owner = call.invocation().caller.window_label;
                    // The owner is copied out first, and the reservation then runs inside
                    // call.work.
                    return call.work([&]() -> Result<Json> {
                        auto reservation = control::reserve(owner);
                        if (!reservation) return Error{reservation.error()};
                        return bridge::json_text(control::to_json_text(reservation.value()));
                    });
                }},
        Command{"vantrel_http_cancel", "vantrel_http", commands::Mode::Async, nullptr, {"operationId"}, "CancelReport",
                [](CommandCall& call) -> Result<Json> {
                    const std::string id = call.arg<std::string>("operationId");
                    const std::string owner = call.invocation().caller.window_label;
                    return call.work([&]() -> Json {
                        // cancel yields a report rather than a Result, and its JSON text becomes
                        // the command's value.
                        return bridge::json_text(control::to_json_text(control::cancel(owner, id)));
                    });
                }},
    };
}

}  // namespace vantrel::vantrel_http
