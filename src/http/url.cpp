/*
 * Parses URL text into Url values and serialises them back, following browser URL parsing rules.
 * parse_url cleans the input and finds the scheme. It then either parses an absolute URL through
 * parse_absolute_rest or resolves a reference against a base. Both routes meet in
 * parse_after_authority for userinfo, host and port, in parse_path for dot-resolved segments, and
 * in parse_query_and_fragment for the tail. parse_host picks an IPv6, opaque, IPv4 or IDNA domain
 * host, and each component is percent-encoded with its own EncodeSet, so the serialisers only join
 * stored pieces.
 */
#include "http/url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <array>
#include <cstring>

#include "util/text.hpp"

namespace vantrel::http {

namespace {

// Error texts, in French, returned through err by the parsers below.
constexpr const char* kNoBase = "URL relative sans base";
constexpr const char* kBadPort = "numéro de port invalide";
constexpr const char* kEmptyHost = "hôte vide";
constexpr const char* kBadHostChar = "caractère interdit dans le nom d'hôte";
constexpr const char* kBadIpv4 = "adresse IPv4 invalide";
constexpr const char* kBadIpv6 = "adresse IPv6 invalide";
constexpr const char* kBadIdna = "nom de domaine international invalide";
constexpr const char* kOpaqueBase = "référence relative à une URL sans chemin hiérarchique";

// Each set lists the printable ASCII characters to percent-encode in one URL component; every set
// also encodes bytes below 0x20 and above 0x7E.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool query_char(unsigned char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool path_char(unsigned char c) { return query_char(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

// Userinfo is the widest set: the path set plus "/", ":", ";", "=", "@", "[" to "^" and "|". "%"
// is in none, so existing escapes pass through unchanged.
bool encoded(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return query_char(c);
        case EncodeSet::SpecialQuery: return query_char(c) || c == '\'';
        case EncodeSet::Path: return path_char(c);
        case EncodeSet::Userinfo:
            return path_char(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
                   c == '|';
    }
    return true;
}

// Writes each chosen byte as "%" and two upper-case hex digits, byte by byte, so a UTF-8 "é" (C3
// A9) becomes "%C3%A9" and a space in a path "%20".
std::string encode(std::string_view s, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (encoded(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The schemes with fixed host and path rules: a backslash counts as a slash, the host is a domain
// or an address, and the path always has at least "/".
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The input without leading and trailing C0 controls and spaces, and without any tab or newline.
std::string clean_input(std::string_view in) {
    size_t a = 0, b = in.size();
    while (a < b && static_cast<unsigned char>(in[a]) <= 0x20) ++a;
    while (b > a && static_cast<unsigned char>(in[b - 1]) <= 0x20) --b;
    std::string out;
    out.reserve(b - a);
    for (size_t i = a; i < b; ++i)
        if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
    return out;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// ---- hosts -------------------------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
    // Characters no host may contain, checked on opaque hosts as written and on domains after IDNA
    // conversion.
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains also refuse every control byte, "%" and DEL, which opaque hosts only percent-encode.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal. Nothing when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    // Examples: "0x1F" is 31, "017" is 15 in octal, "0" is 0 because a lone zero stays decimal,
    // and "0x" alone is 0; "08" fails as 8 is not an octal digit.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    uint64_t n = 0;
    for (char c : s) {
        int d;
        if (ascii_digit(c)) d = c - '0';
        else if (radix == 16 && ascii_hex(c)) d = (c | 0x20) - 'a' + 10;
        else return std::nullopt;
        if (d >= radix) return std::nullopt;
        n = n * radix + d;
        if (n > 0xFFFFFFFFull * 256) n = 0xFFFFFFFFull * 256;  // large enough to fail, small enough not to wrap
    }
    return n;
}

// True when the host's last label is a number, so the host must be an IPv4 address.
bool ends_in_number(std::string_view host) {
    std::string_view h = host;
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    const size_t dot = h.rfind('.');
    std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && ascii_digit(c);
    if (digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!ascii_hex(c)) return false;
        return true;
    }
    return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
    // With the trailing-dot rule below, "1.2.3.4." keeps four parts; empty inner parts such as
    // "1..2" fail in ipv4_number.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return err(kBadIpv4);
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return err(kBadIpv4);
        numbers.push_back(*n);
    }
    // Every part but the last must fit in a byte; the last fills the remaining bytes, so its limit
    // is 2^(8*(5-n)) for n parts: 2^32 for one part, 2^8 for four.
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return err(kBadIpv4);
    const uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return err(kBadIpv4);
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// "[…]" with the address in its shortest form: lower-case hexadecimal, the longest run of two
// or more zero pieces written "::".
Result<std::string> parse_ipv6(std::string_view inside) {
    std::array<unsigned char, 16> bytes{};
    const std::string text(inside);
    // inet_pton does the parsing; "%" is refused first, so an address with a zone id never reaches
    // it.
    if (text.find('%') != std::string::npos || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return err(kBadIpv6);
    uint16_t pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // best_len starts at 1 so only runs of two or more zero pieces are compressed, and the strict
    // comparison keeps the first of equal-length runs. Example: 2001:db8:0:0:1:0:0:1 prints
    // "[2001:db8::1:0:0:1]".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // At index 0 both colons are written here; elsewhere the previous piece already ended
            // with one. Jumping to the run's last index lets ++i land on the next piece or end the
            // address, as in "[1::]".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char buf[5];
        int n = 0;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (pieces[i] >> shift) & 15;
            // Leading zero digits are dropped, but shift 0 always writes one, so a zero piece
            // outside the run prints "0".
            if (d || started || shift == 0) {
                buf[n++] = kHex[d];
                started = true;
            }
        }
        out.append(buf, n);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// The ASCII form of a domain (UTS #46, non-transitional, hyphen and length rules not applied).
Result<std::string> domain_to_ascii(const std::string& domain) {
    // ASCII input without any "xn--" label skips ICU and is only lower-cased: "Example.COM" gives
    // "example.com". ASCII with a punycode label still goes through ICU so that label is
    // validated.
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string lower = ascii ? text::to_lower_ascii(domain) : domain;
    bool punycode = false;
    if (ascii) {
        size_t start = 0;
        while (start <= lower.size()) {
            if (lower.compare(start, 4, "xn--") == 0) punycode = true;
            const size_t dot = lower.find('.', start);
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        if (!punycode) return lower;
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return err(kBadIdna);
    // A first guess at the output size; on U_BUFFER_OVERFLOW_ERROR, n holds the length needed and
    // the conversion runs again into a buffer of exactly that size.
    std::string out(lower.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, lower.data(), static_cast<int32_t>(lower.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<size_t>(n), '\0');
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna, lower.data(), static_cast<int32_t>(lower.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    // These length and hyphen findings are tolerated; any other IDNA error, or any ICU failure,
    // rejects the domain.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return err(kBadIdna);
    out.resize(static_cast<size_t>(n));
    if (out.empty()) return err(kEmptyHost);
    return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
    // Order matters: brackets mean IPv6 for any scheme, non-special schemes keep an opaque host,
    // and only special schemes are percent-decoded and converted to ASCII before the IPv4 check.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return err(kBadIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host_char(c)) return err(kBadHostChar);
        return encode(input, EncodeSet::C0);
    }
    // Decoding comes before IDNA, so "%41.com" becomes "A.com" and then "a.com"; forbidden
    // characters are checked on the converted text.
    const std::string decoded = text::percent_decode(input);  // invalid UTF-8 becomes U+FFFD
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return ascii;
    for (unsigned char c : ascii.value())
        if (forbidden_domain_char(c)) return err(kBadHostChar);
    if (ends_in_number(ascii.value())) return parse_ipv4(ascii.value());
    return ascii;
}

// ---- paths -------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Only ".." itself has two characters; the longer forms match "%2e" in either case, as ".%2E" or
// "%2E%2e".
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string lower = text::to_lower_ascii(s);
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Appends the segments of `path` (the text before "?" and "#", its leading slash included
// when there is one) to `segments`, resolving "." and "..".
void parse_path(std::string_view path, bool special, bool file, std::vector<std::string>& segments) {
    // Example: "/a/./b/../c" gives segments "a" and "c". A final "." or ".." adds an empty segment
    // so the path keeps its trailing slash: "/a/.." gives one empty segment, serialised "/". An
    // empty special path likewise becomes "/".
    if (!path.empty() && is_slash(path.front(), special)) path.remove_prefix(1);
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < path.size() && !is_slash(path[end], special)) ++end;
        const std::string_view raw = path.substr(start, end - start);
        const bool last = end >= path.size();
        if (double_dot(raw)) {
            const bool drive = file && segments.size() == 1 && segments[0].size() == 2 && ascii_alpha(segments[0][0]) &&
                               segments[0][1] == ':';
            if (!segments.empty() && !drive) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(raw)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(raw, EncodeSet::Path));
        }
        if (last) break;
        start = end + 1;
    }
}

// The tail of a URL after its path: "?query" and "#fragment".
void parse_query_and_fragment(std::string_view rest, Url& url) {
    const size_t hash = rest.find('#');
    std::string_view before = hash == std::string_view::npos ? rest : rest.substr(0, hash);
    // The query is set only after a "?"; without one, url.query is left as it was, which lets a
    // reference keep its base's query. Example: "?a b#c d" gives query "a%20b" and fragment
    // "c%20d"; special schemes also encode "'" in the query.
    if (!before.empty() && before.front() == '?')
        url.query = encode(before.substr(1), url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    if (hash != std::string_view::npos) url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
}

// Splits "path?query#fragment" at the end of its path.
size_t path_end(std::string_view s) {
    const size_t e = s.find_first_of("?#");
    return e == std::string_view::npos ? s.size() : e;
}

// Parses the authority and everything after it ("user:pw@host:port/path?q#f", the slashes
// before the authority already skipped) into `url`, whose scheme is set.
Result<Unit> parse_after_authority(std::string_view rest, Url& url) {
    const bool special = url.special();
    size_t end = 0;
    // The authority ends at the first "/", "?" or "#", or, for special schemes, at a backslash.
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
           !(special && rest[end] == '\\'))
        ++end;
    std::string_view authority = rest.substr(0, end);
    // The last "@" splits off the userinfo, so "a@b@host" has user "a%40b"; the password starts
    // after the first ":" of the userinfo.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        const size_t colon = userinfo.find(':');
        url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return err(kEmptyHost);
    }
    if (url.scheme == "file") {
        // file URLs: a host (never "localhost") and no port or user.
        if (!url.username.empty() || !url.password.empty()) return err(kBadHostChar);
        std::string host;
        if (!authority.empty()) {
            auto h = parse_host(authority, true);
            if (!h) return Error{h.error()};
            // A file host of "localhost" is stored as empty, the same as no host.
            host = h.value() == "localhost" ? std::string() : h.value();
        }
        url.host = host;
    } else {
        size_t colon = std::string_view::npos;
        bool bracket = false;
        // The port colon is searched outside brackets so the colons of "[::1]:8080" stay in the
        // host.
        for (size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') bracket = true;
            else if (authority[i] == ']') bracket = false;
            else if (authority[i] == ':' && !bracket) {
                colon = i;
                break;
            }
        }
        const std::string_view host_text = authority.substr(0, colon);
        if (host_text.empty() && (special || colon != std::string_view::npos || !url.username.empty()))
            return err(kEmptyHost);
        auto h = host_text.empty() ? Result<std::string>(std::string()) : parse_host(host_text, special);
        if (!h) return Error{h.error()};
        url.host = h.value();
        if (colon != std::string_view::npos) {
            std::string_view digits = authority.substr(colon + 1);
            if (!digits.empty()) {
                uint32_t port = 0;
                for (char c : digits) {
                    if (!ascii_digit(c)) return err(kBadPort);
                    // The limit is checked after each digit, so a long run of digits is refused
                    // before it can overflow.
                    port = port * 10 + static_cast<uint32_t>(c - '0');
                    if (port > 65535) return err(kBadPort);
                }
                if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
            }
        }
    }
    rest.remove_prefix(end);
    const size_t pe = path_end(rest);
    // Special URLs always get a path, at least "/"; a non-special URL with nothing before "?" or
    // "#" keeps no segments.
    if (special || pe > 0) parse_path(rest.substr(0, pe), special, url.scheme == "file", url.segments);
    parse_query_and_fragment(rest.substr(pe), url);
    return Unit{};
}

// Everything after "scheme:" of an absolute URL.
Result<Url> parse_absolute_rest(std::string scheme, std::string_view rest) {
    Url url;
    url.scheme = std::move(scheme);
    const bool special = url.special();
    if (special) {
        if (url.scheme == "file") {
            if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
                auto done = parse_after_authority(rest.substr(2), url);
                if (!done) return Error{done.error()};
                return url;
            }
            // A file URL without "//" still gets an empty host, unlike a non-special URL without
            // "//", which has no host at all.
            url.host = std::string();
            const size_t pe = path_end(rest);
            parse_path(rest.substr(0, pe), true, true, url.segments);
            parse_query_and_fragment(rest.substr(pe), url);
            return url;
        }
        while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
        auto done = parse_after_authority(rest, url);
        if (!done) return Error{done.error()};
        return url;
    }
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        auto done = parse_after_authority(rest.substr(2), url);
        if (!done) return Error{done.error()};
        return url;
    }
    const size_t pe = path_end(rest);
    // Non-special: "/x" is a hierarchical path with no host; anything else is an opaque path kept
    // nearly as typed, encoded only with the C0 set, so "mailto:a@b" gives "a@b".
    if (!rest.empty() && rest.front() == '/') {
        parse_path(rest.substr(0, pe), false, false, url.segments);
    } else {
        url.opaque = true;
        url.opaque_path = encode(rest.substr(0, pe), EncodeSet::C0);
    }
    parse_query_and_fragment(rest.substr(pe), url);
    return url;
}

// The scheme at the start of `s` (lower case) and the offset after its ":", when there is one.
std::optional<std::pair<std::string, size_t>> scheme_of(std::string_view s) {
    if (s.empty() || !ascii_alpha(s[0])) return std::nullopt;
    size_t i = 1;
    while (i < s.size() && (ascii_alpha(s[i]) || ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    return std::make_pair(text::to_lower_ascii(s.substr(0, i)), i + 1);
}

std::string serialise_path(const Url& url) {
    if (url.opaque) return url.opaque_path;
    std::string out;
    // Each segment is written after a slash, so segments "a" and "" give "/a/".
    for (const auto& s : url.segments) out += "/" + s;
    return out;
}

}  // namespace

// file and the non-special schemes have no default port.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const { return special_scheme(scheme); }

// `port` is stored only when it differs from the default, so this falls back to the default
// otherwise.
std::optional<uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::string Url::path() const { return serialise_path(*this); }

std::string Url::origin() const {
    // Only the five network special schemes have a tuple origin; file and every other scheme give
    // "null". A default port is never stored, so it is never printed.
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp") return "null";
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::href_without_fragment() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        // Userinfo is written only when one of the two is set, and the ":" only with a password.
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque && segments.size() > 1 && segments[0].empty()) {
        out += "/.";  // keeps "//" at the start of a path from reading as an authority
    }
    out += serialise_path(*this);
    if (query) out += "?" + *query;
    return out;
}

std::string Url::href() const {
    std::string out = href_without_fragment();
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view input) {
    // Without a base a scheme is required, so "/x" or "example.com" fail with the no-base error.
    const std::string s = clean_input(input);
    auto scheme = scheme_of(s);
    if (!scheme) return err(kNoBase);
    return parse_absolute_rest(std::move(scheme->first), std::string_view(s).substr(scheme->second));
}

Result<Url> parse_url(std::string_view input, const Url& base) {
    const std::string cleaned = clean_input(input);
    std::string_view s = cleaned;
    if (auto scheme = scheme_of(s)) {
        // "https:foo" against an https base is relative; any other scheme starts afresh.
        const std::string_view after = s.substr(scheme->second);
        const bool relative = scheme->first == base.scheme && special_scheme(base.scheme) && base.scheme != "file" &&
                              !(after.size() >= 1 && is_slash(after[0], true));
        if (!relative) return parse_absolute_rest(std::move(scheme->first), after);
        s = after;
    }
    const bool special = base.special();
    // An opaque base, such as "mailto:a@b", accepts only a fragment reference, which keeps
    // everything else of the base.
    if (base.opaque) {
        if (s.empty() || s.front() != '#') return err(kOpaqueBase);
        Url url = base;
        url.fragment = encode(s.substr(1), EncodeSet::Fragment);
        return url;
    }
    // A reference starting with two slashes replaces the whole authority and keeps only the base's
    // scheme.
    if (s.size() >= 2 && is_slash(s[0], special) && is_slash(s[1], special)) {
        std::string_view rest = s.substr(2);
        if (special && base.scheme != "file")
            while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
        Url url;
        url.scheme = base.scheme;
        auto done = parse_after_authority(rest, url);
        if (!done) return Error{done.error()};
        return url;
    }
    Url url;
    url.scheme = base.scheme;
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.port = base.port;
    const size_t pe = path_end(s);
    // No path in the reference, so the base path stays. A "?" replaces the base's query;
    // otherwise, for empty text or "#f", the base query is kept. The base fragment is never
    // carried over.
    if (pe == 0) {
        url.segments = base.segments;
        if (!s.empty() && s.front() == '?') {
            parse_query_and_fragment(s, url);
        } else {
            url.query = base.query;
            parse_query_and_fragment(s, url);
        }
        return url;
    }
    if (!is_slash(s.front(), special)) {
        url.segments = base.segments;
        if (!url.segments.empty()) url.segments.pop_back();
    }
    std::string_view path = s.substr(0, pe);
    if (is_slash(path.front(), special)) {
        parse_path(path, special, base.scheme == "file", url.segments);
    } else {
        // A relative path continues the base's folder: parse it as if it followed a slash.
        std::string joined = "/" + std::string(path);
        parse_path(joined, special, base.scheme == "file", url.segments);
    }
    parse_query_and_fragment(s.substr(pe), url);
    return url;
}

}  // namespace vantrel::http
