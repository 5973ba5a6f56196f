/*
 * Performs the quarantine fetch. check_url and hote_autorise accept only an https URL on the
 * single configured quarantine host, on port 443 and without credentials, and the redirect policy
 * keeps every hop on that host. quarantine_http_get runs one GET, reads the head and then the
 * whole body, and turns every failure into an error_line that names the phase and kind but never a
 * client message. A 2xx body becomes UTF-8 text through decode_body, which picks a decoder from a
 * byte-order mark or the Content-Type charset and uses ICU for everything but UTF-8.
 */
#include "vantrel_http/quarantine_http.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "util/text.hpp"
#include "vantrel_http/budgets.hpp"
#include "vantrel_http/relay.hpp"

namespace vantrel::quarantine_http {

namespace {

using Clock = std::chrono::steady_clock;

// The fields are phase, kind, HTTP status (0 before any response), elapsed milliseconds capped by
// elapsed_field at 99999999, and the build version.
std::string error_line(std::string_view phase, std::string_view kind, uint16_t status, Clock::time_point start) {
    return text::fill("QUARANTINE_HTTP_ERROR|{}|{}|{}|{}|{}",
                      {phase, kind, std::to_string(status),
                       std::to_string(vantrel_http::elapsed_field(Clock::now() - start)), config::kVersion});
}

// The charset parameter of a Content-Type value, lower case, without quotes.
std::optional<std::string> charset_of(const http::Headers& headers) {
    // Only the first content-type header is examined, and names are matched as exact lower-case
    // text.
    for (const auto& [name, value] : headers) {
        if (name != "content-type") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            // Splits on ';' and skips parts with no '=' or with another parameter name. For
            // text/html; Charset="ISO-8859-1" the media type is skipped and "iso-8859-1" is
            // returned.
            const size_t semi = rest.find(';');
            std::string_view part = text::trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const size_t eq = part.find('=');
            if (eq == std::string_view::npos || text::to_lower_ascii(text::trim(part.substr(0, eq))) != "charset")
                continue;
            std::string_view label = text::trim(part.substr(eq + 1));
            // A quoted label loses one pair of surrounding quotes; a lone quote character is left
            // as it is.
            if (label.size() >= 2 && label.front() == '"' && label.back() == '"') label = label.substr(1, label.size() - 2);
            return text::to_lower_ascii(label);
        }
        // A content-type without a charset ends the search, even if later headers follow.
        return std::nullopt;
    }
    return std::nullopt;
}

// The labels that browsers read as windows-1252 (ASCII and Latin-1 included).
bool windows_1252_label(std::string_view label) {
    // Exact matches only; charset_of has already lower-cased the label.
    for (std::string_view l : {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                               "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                               "us-ascii", "windows-1252", "x-cp1252"})
        if (label == l) return true;
    return false;
}

bool utf8_label(std::string_view label) { return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8"; }

// Decodes `bytes` with the ICU converter `name`; nothing when ICU does not know it.
std::optional<std::string> decode_with(const char* name, std::string_view bytes) {
    // ICU reports an unknown converter name through status, and this is how an unsupported label
    // falls back to UTF-8 sanitizing in decode_body.
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Leaves room for two UTF-16 units per input byte plus slack; if ICU needs more, it reports an
    // overflow failure and nothing is returned.
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                    bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    // The converter is closed before the status check, so it is released on both paths.
    ucnv_close(conv);
    if (U_FAILURE(status)) return std::nullopt;
    // Each UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair makes four from two
    // units), so n*3+1 is enough; unpaired surrogates become U+FFFD.
    std::string out(static_cast<size_t>(n) * 3 + 1, '\0');
    int32_t written = 0;
    int32_t substitutions = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
                       reinterpret_cast<const UChar*>(units.data()), n, 0xFFFD, &substitutions, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Shrinks to the bytes actually written; empty input gives empty text.
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

bool hote_autorise(const http::Url& url) {
    // Built once, on the first call, from the configured host, and reused by the shared
    // https_host_allowed check.
    static const std::vector<std::string> host{config::settings::kQuarantineHost};
    return vantrel_http::https_host_allowed(url, host);
}

Result<http::Url> check_url(std::string_view text) {
    auto url = http::parse_url(text);
    if (!url) return Error{url.error()};
    if (!hote_autorise(url.value())) return err("hôte non autorisé: " + vantrel_http::host_shown(url.value()));
    return url;
}

Result<Unit> politique_de_redirection(const https_client::RedirectAttempt& attempt) {
    if (!hote_autorise(attempt.next)) return err("redirection refusée vers un hôte non autorisé");
    // The host is checked before the depth, so a foreign redirect is refused at any position; more
    // than two entries in previous ends the chain.
    if (attempt.previous.size() > 2) return err("trop de redirections");
    return Unit{};
}

std::string decode_body(const std::string& bytes, const http::Headers& headers) {
    std::string_view view = bytes;
    // A byte-order mark decides before any label.
    if (text::starts_with(view, "\xEF\xBB\xBF")) return text::sanitize_utf8(view.substr(3));
    // For a UTF-16 mark whose remainder ICU cannot convert, the result is empty text rather than
    // sanitized bytes.
    if (text::starts_with(view, "\xFE\xFF")) return decode_with("UTF-16BE", view.substr(2)).value_or("");
    if (text::starts_with(view, "\xFF\xFE")) return decode_with("UTF-16LE", view.substr(2)).value_or("");
    const auto label = charset_of(headers);
    // With no charset, or a UTF-8 label, the bytes stay UTF-8 and invalid sequences are replaced.
    if (!label || utf8_label(*label)) return text::sanitize_utf8(view);
    // ASCII and Latin-1 labels are decoded as windows-1252, and any other label is given to ICU by
    // name; if either fails, the bytes fall through to UTF-8 sanitizing.
    if (windows_1252_label(*label)) {
        if (auto out = decode_with("windows-1252", view)) return *out;
    } else if (auto out = decode_with(label->c_str(), view)) {
        return *out;
    }
    return text::sanitize_utf8(view);
}

Result<std::string> quarantine_http_get(std::string_view url_text) {
    const auto start = Clock::now();
    auto url = check_url(url_text);
    // Every URL refusal becomes the same invalid-url line, and the reason from check_url is
    // dropped.
    if (!url) return err(error_line("url", "invalid-url", 0, start));

    https_client::Options options;
    // The total time comes from the "quarantine" budget, with 20 seconds passed in; each redirect
    // hop goes through politique_de_redirection.
    options.total_timeout = vantrel_http::budget("quarantine", std::chrono::seconds(20));
    options.redirects = https_client::Redirects::Policy;
    options.policy = politique_de_redirection;
    auto exchange = https_client::Exchange::start(std::move(options), https_client::Request{"GET", url.value(), {}, {}});
    if (!exchange) return err(error_line("client", "client", 0, start));

    auto head = exchange.value()->head();
    if (auto* e = std::get_if<https_client::ClientError>(&head))
        return err(error_line("request", vantrel_http::kind_word(e->kind), 0, start));
    // With the client error ruled out, the head is taken for its status and headers.
    const auto response = std::get<https_client::Head>(std::move(head));
    // The body is read before the status check, so a body failure on a non-2xx response is
    // reported with phase "body" rather than "response".
    auto body = exchange.value()->body();
    if (auto* e = std::get_if<https_client::ClientError>(&body))
        return err(error_line("body", vantrel_http::kind_word(e->kind), 0, start));
    // Only 200–299 reaches decoding; any other status is reported with its code in the line.
    if (response.status < 200 || response.status > 299) return err(error_line("response", "http", response.status, start));
    return decode_body(std::get<std::string>(body), response.headers);
}

std::vector<commands::Command> commands() {
    return {
        commands::Command{"quarantine_http_get", "quarantine_http", commands::Mode::Async, nullptr, {"url"}, "string",
                          [](commands::CommandCall& call) -> Result<commands::Json> {
                              // The error line from quarantine_http_get is passed up unchanged as
                              // the command's error.
                              auto body = quarantine_http_get(call.arg<std::string>("url"));
                              if (!body) return Error{body.error()};
                              return commands::Json(std::move(body).value());
                          }},
    };
}

}  // namespace vantrel::quarantine_http
