// Strict reading of JSON records: exact member sets, duplicate names refused when reading
// from text, and type errors worded like the command layer's argument errors
// ("invalid type: integer `1`, expected a string").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace vantrel::json_record {

using Json = nlohmann::json;

// Thrown by a record's from_json when the value does not have the record's shape; the text says
// why ("missing field `x`", "invalid type: …"). The command layer turns it into the argument
// error that names the argument.
struct ShapeError {
    std::string text;
};

// Parses JSON text, refusing an object that names a member twice ("duplicate field `x`").
// Other syntax errors answer the parser's message.
Result<Json> parse_strict(std::string_view text);

// The name of a value's JSON type in error texts ("integer", "map", "sequence", ...).
std::string_view kind_name(const Json& value);

// "invalid type: {kind}{ shown value}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

// An object whose member names are all in `names` and which holds every one of them:
// "unknown field `x`, expected one of `a`, `b`" / "missing field `x`" (the first absent one
// in the order of `names`), "invalid type: …, expected struct {record}" for a non-object.
Result<Unit> exact_members(const Json& value, std::span<const std::string_view> names, std::string_view record);

// A JSON string, or the type error.
Result<std::string> string_value(const Json& value);
// Null (nothing) or a JSON string, or the type error.
Result<std::optional<std::string>> nullable_string_value(const Json& value);

// Compact JSON text; a value holding invalid UTF-8 answers the writer's message.
Result<std::string> compact_text(const nlohmann::ordered_json& value);

}  // namespace vantrel::json_record
