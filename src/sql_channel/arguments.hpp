// The JSON values sent with a statement, turned into its arguments and bound to its
// placeholders. Argument N is the N-th value: "$N" and "?N" take argument N wherever they
// appear, a bare "?" takes the next one. Every number is bound as a 64-bit float, a text as
// text, null as NULL; true, false, lists and objects as their compact JSON text.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace vantrel::sql_channel {

using Argument = std::variant<std::monostate, double, std::string>;

// `values` is a JSON array.
std::vector<Argument> to_arguments(const nlohmann::ordered_json& values);
// The same, the texts moved out of `values` rather than copied.
std::vector<Argument> take_arguments(nlohmann::ordered_json& values);

// Binds `args` to the placeholders of one statement, in SQLite's numbering of its parameters,
// and stops at the first placeholder whose argument was not supplied: it and the later ones
// read as NULL. `bare_used` counts the bare "?" already taken by the earlier statements of
// the same text. Placeholders named with a colon or an at sign, or "$" and a name, are refused.
Result<Unit> bind_arguments(db::Statement& statement, const std::vector<Argument>& args, size_t& bare_used);

}  // namespace vantrel::sql_channel
