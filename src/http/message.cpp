/*
 * Implements the case-insensitive header lookup shared by requests and responses, and the
 * extraction of a URI's path.
 */
#include "http/message.hpp"

#include "util/text.hpp"

namespace vantrel::http {

namespace {
// Linear scan with both names lower-cased in ASCII, so on duplicate headers the first in order
// wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    const std::string wanted = text::to_lower_ascii(name);
    for (const auto& [k, v] : headers)
        if (text::to_lower_ascii(k) == wanted) return v;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> Request::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

// Query and fragment are cut first. With "://", the path begins at the first slash after the
// authority, or is "/" when there is none; without it, a leading "scheme:" is dropped only when no
// slash comes before the colon, so "/a:b" stays whole.
std::string uri_path(std::string_view uri) {
    if (auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) {
        // "scheme:/path" or a bare path
        auto colon = uri.find(':');
        if (colon != std::string_view::npos && uri.find('/') > colon) uri = uri.substr(colon + 1);
        return std::string(uri.empty() ? "/" : uri);
    }
    auto rest = uri.substr(scheme_end + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    return std::string(rest.substr(slash));
}

}  // namespace vantrel::http
