#include "util/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace vantrel::strict_json {

std::optional<nlohmann::json> parse(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open_objects.emplace_back();
        else if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (event == E::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

std::optional<uint64_t> unsigned_within(const nlohmann::json& value, uint64_t max) {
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
