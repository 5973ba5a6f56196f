#include "util/argon2.hpp"

#include <argon2.h>

#include "util/text.hpp"

namespace vantrel::argon2 {

Result<std::string> derive_id(std::string_view password, std::string_view salt, Cost cost, size_t out_len) {
    std::string out(out_len, '\0');
    int rc = argon2id_hash_raw(cost.passes, cost.memory_kib, cost.lanes, password.data(), password.size(), salt.data(),
                               salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) return err(argon2_error_message(rc));
    return out;
}

Result<std::string> hash_encoded_id(std::string_view password, std::string_view salt, Cost cost, size_t out_len) {
    const size_t len = argon2_encodedlen(cost.passes, cost.memory_kib, cost.lanes, static_cast<uint32_t>(salt.size()),
                                         static_cast<uint32_t>(out_len), Argon2_id);
    std::string encoded(len, '\0');
    int rc = argon2id_hash_encoded(cost.passes, cost.memory_kib, cost.lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), out_len, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return err(argon2_error_message(rc));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool verify_encoded(std::string_view encoded, std::string_view password) {
    argon2_type type;
    if (text::starts_with(encoded, "$argon2id$")) type = Argon2_id;
    else if (text::starts_with(encoded, "$argon2i$")) type = Argon2_i;
    else if (text::starts_with(encoded, "$argon2d$")) type = Argon2_d;
    else return false;
    const std::string terminated(encoded);  // the library reads a NUL-terminated string
    if (terminated.find('\0') != std::string::npos) return false;
    return argon2_verify(terminated.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace vantrel::argon2
