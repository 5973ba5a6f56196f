// Minisign public keys and signatures, read from the texts of their files, and the check of a
// signature on OpenSSL: Ed25519 over the message itself (the legacy algorithm "Ed") or over
// its BLAKE2b-512 digest (the pre-hashed algorithm "ED"), the key ids compared, and the global
// signature that binds the trusted comment to the signature checked too. Base64 is read
// strictly (standard alphabet, padding, zero trailing bits). No JSON.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrel::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// The text of a public-key file: "untrusted comment: …", then the Base64 of the 42-byte key
// record ("Ed", the key id, the Ed25519 key). Empty lines may follow. Errors in French.
Result<PublicKey> read_public_key(std::string_view text);

// The text of a signature file: "untrusted comment: …", the Base64 of the 74-byte signature
// record ("ED" or "Ed", the key id, the signature), "trusted comment: …", the Base64 of the
// 64-byte global signature. Empty lines may follow. Errors in French.
Result<Signature> read_signature(std::string_view text);

// Checks `signature` over `message` with `key`: the key ids first, then the signature of the
// message, then the global signature. Errors in French.
Result<Unit> verify(const PublicKey& key, const Signature& signature, std::string_view message);

// A key id as minisign prints it in its files and messages: the 64-bit number, last byte
// first, in upper-case hexadecimal without leading zeros (so 14 to 16 digits for most keys).
std::string key_id_text(const KeyId& id);

}  // namespace vantrel::minisign
