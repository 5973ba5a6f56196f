/*
 * Wraps the reference Argon2 library: raw and PHC-string derivations, always of type argon2id, and
 * verification of stored PHC strings of any of the three types. verify_encoded first reads the
 * cost out of the string with encoded_cost and refuses it against a ceiling, so the library is
 * only asked to hash within that bound.
 */
#include "util/argon2.hpp"

#include <algorithm>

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
    // Sizes the output buffer from the cost, salt length and output length so the library's
    // encoding fits in it.
    const size_t len = argon2_encodedlen(cost.passes, cost.memory_kib, cost.lanes, static_cast<uint32_t>(salt.size()),
                                         static_cast<uint32_t>(out_len), Argon2_id);
    std::string encoded(len, '\0');
    int rc = argon2id_hash_encoded(cost.passes, cost.memory_kib, cost.lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), out_len, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return err(argon2_error_message(rc));
    // The buffer is sized by the library's estimate; cutting at the first NUL the library writes
    // drops the unused tail.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

std::optional<Cost> encoded_cost(std::string_view encoded) {
    // "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" (the version part may be absent).
    for (size_t start = encoded.find('$'); start != std::string_view::npos; start = encoded.find('$', start + 1)) {
        std::string_view part = encoded.substr(start + 1);
        part = part.substr(0, part.find('$'));
        if (!part.starts_with("m=")) continue;
        Cost cost{};
        uint32_t* fields[3] = {&cost.memory_kib, &cost.passes, &cost.lanes};
        const char* names[3] = {"m=", "t=", "p="};
        // The three figures must appear in the order m, t, p; "m=19456,t=2,p=1" gives 19456 KiB of
        // memory, 2 passes and 1 lane.
        for (int k = 0; k < 3; ++k) {
            if (!part.starts_with(names[k])) return std::nullopt;
            part.remove_prefix(2);
            const size_t end = std::min(part.find(','), part.size());
            const std::string_view digits = part.substr(0, end);
            // At most ten digits keeps the accumulated value below 10^10, well within 64 bits,
            // before the 32-bit range check.
            if (digits.empty() || digits.size() > 10) return std::nullopt;
            uint64_t value = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return std::nullopt;
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            if (value > UINT32_MAX) return std::nullopt;
            *fields[k] = static_cast<uint32_t>(value);
            // Drops the figure and its comma; after the last figure the segment is left empty.
            part.remove_prefix(end == part.size() ? end : end + 1);
        }
        return cost;
    }
    return std::nullopt;
}

bool verify_encoded(std::string_view encoded, std::string_view password, Cost ceiling) {
    const auto cost = encoded_cost(encoded);
    // The ceiling is checked before any hashing, so an over-costly string never reaches the
    // library.
    if (!cost || cost->memory_kib > ceiling.memory_kib || cost->passes > ceiling.passes || cost->lanes > ceiling.lanes)
        return false;
    argon2_type type;
    if (text::starts_with(encoded, "$argon2id$")) type = Argon2_id;
    else if (text::starts_with(encoded, "$argon2i$")) type = Argon2_i;
    else if (text::starts_with(encoded, "$argon2d$")) type = Argon2_d;
    else return false;
    const std::string terminated(encoded);  // the library reads a NUL-terminated string
    // An embedded NUL would make the library read a shorter string than the one checked above, so
    // such a string is refused.
    if (terminated.find('\0') != std::string::npos) return false;
    return argon2_verify(terminated.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace vantrel::argon2
