// The quarantine fetch: one HTTPS GET on the mail-quarantine service host (a held message's
// detail page, or the link that releases it), the body answered as text. Every failure is one
// line "QUARANTINE_HTTP_ERROR|phase|kind|status|elapsed|2.0.0" that the interface parses;
// no message of the client or of the URL check reaches the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.hpp"
#include "http/message.hpp"
#include "http/url.hpp"
#include "net/https_client.hpp"
#include "util/result.hpp"

namespace vantrel::quarantine_http {

// The URL parsed, or a refusal: not an absolute URL, or hote_autorise rejects it.
Result<http::Url> check_url(std::string_view text);
// https, the quarantine host exactly, port 443, no user name, no password.
bool hote_autorise(const http::Url& url);
// At most two redirects, each to a URL that hote_autorise accepts.
Result<Unit> politique_de_redirection(const https_client::RedirectAttempt& attempt);

// The response body as text: the charset of the Content-Type (a byte-order mark first),
// UTF-8 when none is named or it is unknown, undecodable bytes replaced by U+FFFD.
std::string decode_body(const std::string& bytes, const http::Headers& headers);

// The command's work: the body text, or the error line.
Result<std::string> quarantine_http_get(std::string_view url);

// quarantine_http_get.
std::vector<commands::Command> commands();

}  // namespace vantrel::quarantine_http
