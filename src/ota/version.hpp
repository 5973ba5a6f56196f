// Versions of interface bundles: major.minor.patch, optionally followed by "-" and a suffix
// that comparisons ignore (a pre-release counts as equal to its release).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::ota {

using VersionTriple = std::array<uint32_t, 3>;

// The three numbers of a version text. Only what precedes the first "-" is read; pieces
// after the third are ignored; each of the three must be a decimal number fitting 32 bits
// (leading zeros and one leading "+" accepted).
std::optional<VersionTriple> parse_version(std::string_view text);

// True when both texts parse and `a` is not older than `b`.
bool version_at_least(std::string_view a, std::string_view b);

}  // namespace vantrel::ota
