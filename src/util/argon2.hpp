// Argon2 through the reference library: raw derivations, PHC strings and their verification.
// Failures are the library's own error texts; callers add their context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrel::argon2 {

// Memory in KiB, passes, lanes; version 0x13 always.
struct Cost {
    uint32_t memory_kib;
    uint32_t passes;
    uint32_t lanes;
};

// Argon2id of `password` with `salt` into `out_len` raw bytes (no secret value, no associated data).
Result<std::string> derive_id(std::string_view password, std::string_view salt, Cost cost, size_t out_len);

// Argon2id of `password` with `salt`, as a PHC string "$argon2id$v=19$m=…,t=…,p=…$salt$hash".
Result<std::string> hash_encoded_id(std::string_view password, std::string_view salt, Cost cost, size_t out_len);

// The cost a PHC string names ("m=…,t=…,p=…"), or nothing when it names none readable.
std::optional<Cost> encoded_cost(std::string_view encoded);

// True only when `encoded` is a PHC string of argon2d, argon2i or argon2id whose output, with
// its own version, cost and salt, matches `password` (compared in constant time). A string whose
// cost exceeds `ceiling` in any of its three figures answers false at once, unverified: a stored
// hash must not be able to ask for minutes of work or gigabytes of memory.
bool verify_encoded(std::string_view encoded, std::string_view password, Cost ceiling);

}  // namespace vantrel::argon2
