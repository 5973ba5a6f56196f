/*
 * Reads JSON records strictly: parse_strict refuses repeated member names and overly deep nesting
 * through a parser callback, while exact_members, string_value and nullable_string_value check an
 * already parsed value and word their failures through invalid_type and kind_name.
 */
#include "util/json_record.hpp"

#include "util/strict_json.hpp"

#include <set>
#include <vector>

#include "util/text.hpp"

namespace vantrel::json_record {

namespace {
// Thrown from the parser callback to stop parsing at the first repeated member name and carry that
// name to the handler.
struct DuplicateMember {
    std::string name;
};
}  // namespace

std::string_view kind_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::number_integer:
        // Signed and unsigned integers share one name, so error texts do not depend on how the
        // parser stored the number.
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Result<Json> parse_strict(std::string_view text) {
    // One set of member names per object currently open, innermost last; each key event checks and
    // records its name in the innermost set.
    std::vector<std::set<std::string>> open_objects;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= strict_json::kMaxDepth)
            throw strict_json::detail::TooDeep{};
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end: open_objects.pop_back(); break;
            case Json::parse_event_t::key: {
                const auto& name = parsed.get_ref<const std::string&>();
                if (!open_objects.back().insert(name).second) throw DuplicateMember{name};
                break;
            }
            default: break;
        }
        // Returning true keeps every value; the callback only watches.
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), watch);
    } catch (const DuplicateMember& d) {
        // The callback's exceptions are plain structs, not Json::exception, so each needs its own
        // handler.
        return err("duplicate field `" + d.name + "`");
    } catch (const strict_json::detail::TooDeep&) {
        return err(strict_json::too_deep_text());
    } catch (const Json::exception& e) {
        return err(e.what());
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    std::string shown;
    // Null, arrays and objects show only their kind; the number 1 gives "invalid type: integer
    // `1`, expected a string".
    if (value.is_string()) shown = " " + text::quoted_literal(value.get_ref<const std::string&>());
    else if (value.is_primitive() && !value.is_null()) shown = " `" + value.dump() + "`";
    return text::fill("invalid type: {}{}, expected {}", {kind_name(value), shown, expected});
}

Result<Unit> exact_members(const Json& value, std::span<const std::string_view> names, std::string_view record) {
    if (!value.is_object()) return err(invalid_type(value, "struct " + std::string(record)));
    // Unknown members are reported before missing ones; an object iterates in name order, so the
    // alphabetically first unknown name is the one named.
    for (const auto& [name, member] : value.items()) {
        bool known = false;
        for (auto n : names) known = known || n == name;
        if (!known) {
            std::string expected;
            for (auto n : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
            return err("unknown field `" + name + "`, expected one of " + expected);
        }
    }
    // Only reached when every member is known; the first absent name in the order of names is
    // reported.
    for (auto n : names)
        if (!value.contains(std::string(n))) return err("missing field `" + std::string(n) + "`");
    return Unit{};
}

Result<std::string> string_value(const Json& value) {
    if (!value.is_string()) return err(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::optional<std::string>> nullable_string_value(const Json& value) {
    // Null answers an empty optional rather than an error.
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) return err(invalid_type(value, "a string or null"));
    return std::optional<std::string>{value.get<std::string>()};
}

Result<std::string> compact_text(const nlohmann::ordered_json& value) {
    try {
        // dump throws on a string holding invalid UTF-8; that message becomes the error.
        return value.dump();
    } catch (const nlohmann::ordered_json::exception& e) {
        return err(e.what());
    }
}

}  // namespace vantrel::json_record
