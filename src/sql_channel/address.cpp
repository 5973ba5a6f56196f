#include "sql_channel/address.hpp"

#include "util/text.hpp"

namespace vantrel::sql_channel {

namespace {

constexpr std::string_view kScheme = "mysql:";
constexpr std::string_view kMask = "***";

}  // namespace

std::optional<MysqlAddress> parse_mysql_address(std::string_view rest) {
    if (!text::starts_with(rest, "//") || rest.find('\0') != std::string_view::npos) return std::nullopt;
    rest.remove_prefix(2);
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash + 1);

    MysqlAddress address;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const size_t colon = userinfo.find(':');
        address.user = text::percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) address.password = text::percent_decode(userinfo.substr(colon + 1));
    }
    std::string_view port;
    if (text::starts_with(authority, "[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        address.host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const size_t colon = authority.find(':');
        address.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
    }
    if (address.host.empty() || address.host.find_first_of("@/[] ") != std::string::npos) return std::nullopt;
    if (!port.empty()) {
        auto number = text::parse_decimal(port, 65535);
        if (!number || *number == 0 || port.front() == '+') return std::nullopt;
        address.port = static_cast<unsigned>(*number);
    }
    if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
    address.database = text::percent_decode(path);
    for (const std::string* part : {&address.user, &address.password, &address.database})
        if (part->find('\0') != std::string::npos) return std::nullopt;
    return address;
}

std::string shown_address(std::string_view address) {
    if (!text::starts_with(address, kScheme)) return std::string(address);
    const std::string_view rest = address.substr(kScheme.size());
    const size_t start = kScheme.size() + (text::starts_with(rest, "//") ? 2 : 0);
    const size_t at = address.rfind('@');
    const size_t end = address.find('/', start);
    // An address that reads, with no "@" past its authority: exactly its password goes.
    // Otherwise everything that may hold one goes.
    const bool reads = parse_mysql_address(rest).has_value() && (at == std::string_view::npos || at < end);
    std::string shown(address);
    if (at == std::string_view::npos || at < start) return reads ? shown : shown.replace(start, std::string::npos, kMask);
    const size_t colon = address.find(':', start);
    if (colon == std::string_view::npos || colon > at) return reads ? shown : shown.replace(start, at - start, kMask);
    return shown.replace(colon + 1, at - colon - 1, kMask);
}

std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
        text.replace(at, secret.size(), kMask);
    return text;
}

}  // namespace vantrel::sql_channel
