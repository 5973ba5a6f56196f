// The HTTPS relay: the exchanges that the interface hands to the native side, on exactly two
// hosts (the update server and the product site) over HTTPS on port 443. An exchange may be
// tied to an operation id reserved beforehand (control.hpp), checked against the caller's
// operation context, reported to the page as progress events ("vantrel-http-progress") and,
// for a roll-call acknowledgement, gated by the import's permit. A failed exchange answers one
// line "VANTREL_HTTP_ERROR|phase|kind|status|elapsed|2.0.0".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/commands.hpp"
#include "http/url.hpp"
#include "net/https_client.hpp"
#include "operation_contract/context.hpp"
#include "util/result.hpp"

namespace vantrel::vantrel_http {

inline constexpr const char* kStopped = "VANTREL_HTTP_STOPPED|unknown";
inline constexpr const char* kProgressEvent = "vantrel-http-progress";

// The host names of the build's update-server and product-site origins.
const std::vector<std::string>& allowed_hosts();

// The host of a URL as error texts show it, "<none>" without one.
std::string host_shown(const http::Url& url);
// True for an https URL on one of `hosts` (compared in full), port 443, without user or password.
bool https_host_allowed(const http::Url& url, const std::vector<std::string>& hosts);
// The error-line words of a client error's kind.
std::string_view kind_word(https_client::ErrorKind kind);
// Whole seconds times 1000 plus the sub-second nanoseconds divided by 1,000,000.
uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed);
// The same, capped at 99999999 (the error lines' eight digits).
uint64_t elapsed_field(std::chrono::nanoseconds elapsed);

Result<http::Url> check_url(std::string_view text);
bool hote_autorise(const http::Url& url);
Result<Unit> politique_de_redirection(const https_client::RedirectAttempt& attempt);
bool valid_control(const std::optional<std::string>& operation_id,
                   const std::optional<operation_contract::OperationContext>& context, const http::Url& url);
std::string transport_diagnostic(const https_client::ClientError& error, std::string_view phase, uint16_t status,
                                 std::chrono::nanoseconds elapsed);
// 36 characters, each a hexadecimal digit or "-".
bool progress_id_valid(std::string_view id);

struct RelayRequest {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body_base64;
    std::optional<std::string> progress_id;
    std::optional<std::string> operation_id;
    std::optional<operation_contract::OperationContext> operation_context;
    std::optional<std::string> appel_ack_permit;
};

// One relayed exchange for the web view labelled `owner`: the RelayResponse as JSON text
// ({"status","statusText","headers","bodyBase64"}, in this order), or the error text.
Result<std::string> relay(const std::string& owner, RelayRequest request);

// vantrel_http_relay, vantrel_http_reserve, vantrel_http_cancel.
std::vector<commands::Command> commands();

}  // namespace vantrel::vantrel_http
