// PIN hashing for the interface's lock screen and reset codes: salted Argon2id in the PHC
// string format, and the check of a PIN against such a string.
#pragma once

#include <string>
#include <vector>

#include "bridge/commands.hpp"
#include "util/argon2.hpp"
#include "util/result.hpp"

namespace vantrel::pin_crypto {

// The hashing cost: 19456 KiB, 2 passes, 1 lane; 16-byte salt, 32-byte output.
inline constexpr argon2::Cost kCost{19456, 2, 1};
// The most a stored hash may ask of a check (well above what pin_hash writes); beyond it the
// check answers false at once.
inline constexpr argon2::Cost kVerifyCeiling{262144, 16, 8};
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kHashBytes = 32;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" for `pin` (any text, empty included).
// Error: "argon2 hash: {}". The PIN is wiped before returning.
Result<std::string> pin_hash_blocking(std::string pin);

// True only when `hash` is an Argon2 PHC string (any variant, version and cost) of `pin`;
// every problem answers false. The PIN is wiped before returning.
bool pin_verify_blocking(std::string pin, const std::string& hash);

std::vector<commands::Command> commands();

}  // namespace vantrel::pin_crypto
