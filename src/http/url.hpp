// URLs as a web browser reads them: parsing of absolute and relative references, host
// normalisation (lower case, international names to their ASCII form, IPv4 and IPv6 forms),
// dot segments resolved and characters percent-encoded component by component, so that a
// URL parsed here has the same path, origin and host as the interface's `URL` gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vantrel::http {

struct Url {
    std::string scheme;                   // lower case, without ":"
    std::string username;                 // percent-encoded; empty when none
    std::string password;                 // percent-encoded; empty when none
    std::optional<std::string> host;      // serialised host ("[::1]" for IPv6); none without authority
    std::optional<uint16_t> port;         // none when absent or the scheme's default
    std::vector<std::string> segments;    // path segments (hierarchical URLs)
    std::string opaque_path;              // the path of URLs such as "mailto:x" (when `opaque`)
    bool opaque = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // http, https, ws, wss, ftp and file.
    bool special() const;
    // The port written, else the scheme's default port.
    std::optional<uint16_t> effective_port() const;
    // "/a/b" (percent-encoded, no query).
    std::string path() const;
    // "https://host[:port]" for http(s), ws(s) and ftp; "null" otherwise.
    std::string origin() const;
    // The whole URL, with or without its fragment.
    std::string href() const;
    std::string href_without_fragment() const;
};

// The default port of a scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. Errors are short French texts ("URL relative sans base", "numéro de
// port invalide", "hôte vide", …).
Result<Url> parse_url(std::string_view input);
// Parses `input` as a reference relative to `base` (a redirect's Location).
Result<Url> parse_url(std::string_view input, const Url& base);

}  // namespace vantrel::http
