// Reading JSON files whose format we own: one value, nothing but white space after it, and
// no object that names a key twice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace vantrel::strict_json {

// JSON that comes from outside the process (the page, the command harnesses, files) never nests
// deeper than this: deeper values are refused when read, so nothing recurses over them later.
inline constexpr int kMaxDepth = 512;

// "JSON trop profond : plus de 512 niveaux d'imbrication".
std::string too_deep_text();

namespace detail {
struct TooDeep {};
}  // namespace detail

// True when no point of `text` has more than `limit` arrays and objects open at once (brackets
// inside strings do not count). Up to the first fault of a text that is not JSON, the count is
// the parser's own.
bool nesting_within(std::string_view text, int limit);

// One JSON value from outside, within the depth bound; a key given twice keeps its last value.
// Errors: the parser's text (syntax, a number out of range such as 1e999), or too_deep_text().
template <class J = nlohmann::json>
Result<J> parse_bounded(std::string_view text) {
    typename J::parser_callback_t bound = [](int depth, typename J::parse_event_t event, J&) {
        const bool opens = event == J::parse_event_t::object_start || event == J::parse_event_t::array_start;
        if (opens && depth >= kMaxDepth) throw detail::TooDeep{};
        return true;
    };
    try {
        // A text that never nests too deep is read without the per-value callback (the same
        // value, read about twice as fast); any other goes through the bound.
        if (nesting_within(text, kMaxDepth)) return J::parse(text.begin(), text.end());
        return J::parse(text.begin(), text.end(), bound);
    } catch (const detail::TooDeep&) {
        return err(too_deep_text());
    } catch (const typename J::exception& e) {
        return err(e.what());
    }
}

// The value of `text`, or nothing when it is not exactly one JSON value or when an object
// anywhere in it repeats a key.
std::optional<nlohmann::json> parse(std::string_view text);

// Parses the JSON text of a command's arguments, noting every field given twice (for each
// top-level key, the first duplicated field found in it). Errors: the parser's text (syntax,
// a number out of range such as 1e999), or too_deep_text().
Result<nlohmann::json> parse_arguments(std::string_view text, std::map<std::string, std::string>& duplicate_fields);

// An integer of the JSON text (never a number with a fraction or an exponent) within
// 0..max; nothing for any other value.
std::optional<uint64_t> unsigned_within(const nlohmann::json& value, uint64_t max);

}  // namespace vantrel::strict_json
