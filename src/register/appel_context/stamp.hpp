// Where a school database lies and the sealed stamp of its incarnation, as the interface keeps
// it between the commands of a long operation.
//
// A stamp is read strictly (the five fields `active`, `base`, `file`, `ready`, `seal`, as an
// object or as an array in that order, nothing else) and written in that order. Its seal binds
// the location and the four other fields to a secret of this process: a stamp is valid only in
// the process that issued it, and only for the location it was issued for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace vantrel::appel_context {

// The canonical installation folder (application data), the database path (the canonical
// folder of the active space joined with "vantrel.db") and the id of that space.
struct Location {
    std::string installation;
    std::string database;
    std::string space_id;

    bool operator==(const Location&) const = default;
};

struct Stamp {
    uint64_t active = 0;              // installation generation when issued
    uint64_t base = 0;                // database generation when issued
    std::optional<std::string> file;  // "dev:ino" (16 hexadecimal digits each), null without a file
    bool ready = false;               // false: opening stamp; true: confirmed after the load
    std::string seal;                 // 64 lower-case hexadecimal digits

    bool operator==(const Stamp&) const = default;

    // Strict reading; the error says what is wrong ("unknown field `x`, …", "missing field …").
    static Result<Stamp> from_json_value(const nlohmann::json& value);
};

// For the command layer: from_json throws json_record::ShapeError.
void from_json(const nlohmann::json& j, Stamp& stamp);
void to_json(nlohmann::json& j, const Stamp& stamp);

// The seal of `stamp` (its first four fields) for `location`: SHA-256 of the compact JSON array
// [installation, database, space id, active, base, file, ready] followed by the process
// secret, in lower-case hexadecimal. Nothing when a path is not valid UTF-8: no stamp is
// issued or accepted for such a location.
std::optional<std::string> seal(const Location& location, const Stamp& stamp);

// Whether `stamp` carries the seal of `location`, compared in constant time.
bool sealed_for(const Location& location, const Stamp& stamp);

}  // namespace vantrel::appel_context
