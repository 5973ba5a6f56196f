// Reading a command's arguments: the one lookup and the one wording of argument errors shared
// by the program's command rows (CommandCall) and the plug-in commands (the SQL channel, …).
// Each reader still words its own type mismatches.
#pragma once

#include <string>
#include <string_view>

#include "util/text.hpp"

namespace vantrel::bridge {

// "invalid args `{key}` for command `{command}`: {reason}".
inline std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return text::fill("invalid args `{}` for command `{}`: {}", {key, command, reason});
}

// "missing field `{key}`".
inline std::string missing_field(std::string_view key) { return text::fill("missing field `{}`", {key}); }

// The member `key` of an arguments object; nothing when `args` is not an object or the member
// is absent or null (a null argument reads as a missing one).
template <class J>
const J* present_argument(const J& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace vantrel::bridge
