/*
 * Hashes and checks PINs with Argon2id: pin_hash_blocking draws a fresh 16-byte salt and returns
 * the PHC string, pin_verify_blocking checks a PIN against one under a cost ceiling, and commands
 * registers both as asynchronous commands that read their arguments before handing the work to
 * call.work.
 */
#include "keychain/pin_crypto.hpp"

#include "util/secure.hpp"
#include "util/text.hpp"

namespace vantrel::pin_crypto {

Result<std::string> pin_hash_blocking(std::string pin) {
    // The PIN is taken by value so this copy is wiped on every return path, errors included; the
    // fresh salt makes equal PINs hash differently.
    secure::WipeOnExit wipe(pin);
    auto salt = secure::random_bytes(kSaltBytes);
    if (!salt) return err(text::fill("argon2 hash: {}", {salt.error()}));
    auto encoded = argon2::hash_encoded_id(pin, salt.value(), kCost, kHashBytes);
    if (!encoded) return err(text::fill("argon2 hash: {}", {encoded.error()}));
    return encoded;
}

bool pin_verify_blocking(std::string pin, const std::string& hash) {
    secure::WipeOnExit wipe(pin);
    return argon2::verify_encoded(hash, pin, kVerifyCeiling);
}

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"pin_hash", "pin_crypto", commands::Mode::Async, nullptr, {"pin"}, "PHC string",
                [](CommandCall& call) -> Result<Json> {
                    auto pin = call.arg<std::string>("pin");
                    return call.work([&] { return pin_hash_blocking(std::move(pin)); });
                }},
        Command{"pin_verify", "pin_crypto", commands::Mode::Async, nullptr, {"pin", "hash"}, "boolean",
                [](CommandCall& call) -> Result<Json> {
                    auto pin = call.arg<std::string>("pin");
                    auto hash = call.arg<std::string>("hash");
                    return call.work([&] { return pin_verify_blocking(std::move(pin), hash); });
                }},
    };
}

}  // namespace vantrel::pin_crypto
