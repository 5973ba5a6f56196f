/*
 * Parses JSON from outside the process under a fixed depth bound. parse refuses any repeated key,
 * parse_arguments records repeated fields per top-level key, and nesting_within scans raw text for
 * depth so callers can skip the per-value callback. Each parser callback throws TooDeep when an
 * object or array opens at depth kMaxDepth or more.
 */
#include "util/strict_json.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vantrel::strict_json {

using Json = nlohmann::json;

namespace {

using detail::TooDeep;

bool opens(Json::parse_event_t event) {
    return event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
}

}  // namespace

bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // To the closing quote; an escape takes the character after it along.
            while (p < end) {
                const char s = *p++;
                if (s == '\\') {
                    if (p < end) ++p;
                } else if (s == '"') {
                    break;
                }
            }
        } else if (c == '[' || c == '{') {
            // With a limit of 512, the 513th bracket open at once answers false immediately.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer with nothing open is ignored, so stray closers cannot drive the count
            // negative.
            --depth;
        }
    }
    return true;
}

std::string too_deep_text() {
    return "JSON trop profond : plus de " + std::to_string(kMaxDepth) + " niveaux d'imbrication";
}

std::optional<nlohmann::json> parse(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    bool too_deep = false;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (opens(event) && depth >= kMaxDepth) {
            too_deep = true;
            throw TooDeep{};
        }
        // Repeated keys do not stop parsing; the flag is read only once the whole text is parsed.
        if (event == E::object_start) open_objects.emplace_back();
        else if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (event == E::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    nlohmann::json value;
    try {
        // With exceptions turned off, syntax errors give a discarded value instead of throwing;
        // the depth callback's own throw still escapes and is caught below.
        value = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        return std::nullopt;
    }
    if (too_deep || value.is_discarded() || repeated) return std::nullopt;
    return value;
}

Result<Json> parse_arguments(std::string_view text, std::map<std::string, std::string>& duplicate_fields) {
    std::vector<std::vector<std::string>> seen;  // keys met so far, one list per open object
    std::string top_key;
    auto note = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (opens(event) && depth >= kMaxDepth) throw TooDeep{};
        switch (event) {
            case Json::parse_event_t::object_start: seen.emplace_back(); break;
            case Json::parse_event_t::object_end: if (!seen.empty()) seen.pop_back(); break;
            case Json::parse_event_t::key: {
                const std::string key = parsed.get<std::string>();
                // Keys at depth 1 belong to the outermost object, and the latest one names where
                // later duplicates, however deep, are filed: {"a":{"x":1,"x":2}} adds a→x, and
                // {"a":1,"a":2} adds a→a.
                if (depth == 1) top_key = key;
                auto& keys = seen.back();
                // try_emplace keeps only the first duplicate found under each top-level key.
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate_fields.try_emplace(top_key, key);
                else keys.push_back(key);
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text, note);
    } catch (const TooDeep&) {
        return err(too_deep_text());
    } catch (const Json::exception& e) {
        // Syntax errors, and numbers the parser cannot hold (1e999 overflows a double).
        return err(e.what());
    }
}

std::optional<uint64_t> unsigned_within(const nlohmann::json& value, uint64_t max) {
    // A non-negative integer in the text is stored as unsigned and a negative one as signed; with
    // max 10, 5 gives 5, while -1, 11 and 5.0 give nothing.
    if (value.is_number_unsigned()) {
        uint64_t n = value.get<uint64_t>();
        if (n <= max) return n;
    } else if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

}  // namespace vantrel::strict_json
