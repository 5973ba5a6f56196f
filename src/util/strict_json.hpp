// Reading JSON files whose format we own: one value, nothing but white space after it, and
// no object that names a key twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::strict_json {

// The value of `text`, or nothing when it is not exactly one JSON value or when an object
// anywhere in it repeats a key.
std::optional<nlohmann::json> parse(std::string_view text);

// An integer of the JSON text (never a number with a fraction or an exponent) within
// 0..max; nothing for any other value.
std::optional<uint64_t> unsigned_within(const nlohmann::json& value, uint64_t max);

}  // namespace vantrel::strict_json
