/*
 * Parses major.minor.patch texts into three numbers, ignoring any suffix after "-", and compares
 * them.
 */
#include "ota/version.hpp"

#include "util/text.hpp"

namespace vantrel::ota {

std::optional<VersionTriple> parse_version(std::string_view text) {
    text = text.substr(0, text.find('-'));
    VersionTriple out{};
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (text.empty()) return std::nullopt;  // fewer than three pieces
            text.remove_prefix(1);                  // the "."
        }
        const size_t dot = text.find('.');
        auto n = text::parse_decimal_u32(text.substr(0, dot));
        if (!n) return std::nullopt;
        out[i] = *n;
        // The dot stays in the remainder for the next round to check. Example: "1.2" reads 1 and
        // 2, then finds nothing left and fails.
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot);
    }
    return out;
}

bool version_at_least(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    return va && vb && *va >= *vb;
}

}  // namespace vantrel::ota
