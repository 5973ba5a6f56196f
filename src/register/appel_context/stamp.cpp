/*
 * Reads, writes and seals stamps. Reading accepts the five fields either as an array or as an
 * object with exactly those names, and both paths go through one validator that checks every field
 * before filling the Stamp. Writing emits an object whose keys sort in field order. seal hashes
 * the location and the first four fields together with a 32-byte secret drawn once per process,
 * and sealed_for recomputes that seal and compares it in constant time.
 */
#include "register/appel_context/stamp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <stdexcept>

#include "util/json_record.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::appel_context {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Field order for both readings: array index i and object key kFields[i] name the same field.
constexpr std::array<std::string_view, 5> kFields = {"active", "base", "file", "ready", "seal"};

// 32 bytes from OpenSSL's random source, drawn once; never written, logged or sent.
const std::array<unsigned char, 32>& process_secret() {
    static std::array<unsigned char, 32> secret{};
    static std::once_flag drawn;
    // call_once draws the secret at the first seal only; if RAND_bytes fails, the exception leaves
    // the flag unset, so a later call tries again.
    std::call_once(drawn, [] {
        if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
            throw std::runtime_error("source d'aléa indisponible pour le sceau des bases");
    });
    return secret;
}

Result<uint64_t> generation_value(const Json& v) {
    // Any JSON unsigned value up to UINT64_MAX, as strict_json decides; anything else is a type
    // error naming u64.
    if (auto n = strict_json::unsigned_within(v, UINT64_MAX)) return *n;
    return err(json_record::invalid_type(v, "u64"));
}

// values(i) hides whether the stamp came as an array or an object; every field is checked before
// any is stored, so an error never yields a partly filled stamp.
template <class Values>
Result<Stamp> read_values(const Values& values) {
    Stamp s;
    auto active = generation_value(values(0));
    if (!active) return Error{active.error()};
    auto base = generation_value(values(1));
    if (!base) return Error{base.error()};
    auto file = json_record::nullable_string_value(values(2));
    if (!file) return Error{file.error()};
    const Json& ready = values(3);
    // ready must be a JSON boolean; 0 or the string "true" are refused.
    if (!ready.is_boolean()) return err(json_record::invalid_type(ready, "a boolean"));
    auto sealed = json_record::string_value(values(4));
    if (!sealed) return Error{sealed.error()};
    s.active = active.value();
    s.base = base.value();
    s.file = std::move(file).value();
    s.ready = ready.get<bool>();
    s.seal = std::move(sealed).value();
    return s;
}

}  // namespace

Result<Stamp> Stamp::from_json_value(const Json& value) {
    if (value.is_array()) {
        // Example: a four-element array is answered "invalid length 4, expected struct Stamp with
        // 5 elements".
        if (value.size() != kFields.size())
            return err("invalid length " + std::to_string(value.size()) + ", expected struct Stamp with 5 elements");
        return read_values([&](size_t i) -> const Json& { return value[i]; });
    }
    // exact_members rejects unknown and missing names before any value is read, so value.at below
    // finds each key.
    auto members = json_record::exact_members(value, kFields, "Stamp");
    if (!members) return Error{members.error()};
    return read_values([&](size_t i) -> const Json& { return value.at(std::string(kFields[i])); });
}

void from_json(const Json& j, Stamp& stamp) {
    auto r = Stamp::from_json_value(j);
    // Turns the Result error into an exception for nlohmann's conversion path.
    if (!r) throw json_record::ShapeError{r.error()};
    stamp = std::move(r).value();
}

// The five names sort in field order, so the plain object writes them in that order too.
void to_json(Json& j, const Stamp& stamp) {
    j = Json::object();
    j["active"] = stamp.active;
    j["base"] = stamp.base;
    j["file"] = stamp.file ? Json(*stamp.file) : Json(nullptr);
    j["ready"] = stamp.ready;
    j["seal"] = stamp.seal;
}

std::optional<std::string> seal(const Location& location, const Stamp& stamp) {
    // An ordered_json array fixes the order of the hashed text; the seal field itself is left out,
    // since it is the output.
    OrderedJson input =
        OrderedJson::array({location.installation, location.database, location.space_id, stamp.active, stamp.base,
                            stamp.file ? OrderedJson(*stamp.file) : OrderedJson(nullptr), stamp.ready});
    auto text = json_record::compact_text(input);  // refuses a text that is not UTF-8
    if (!text) return std::nullopt;
    const auto& secret = process_secret();
    // EVP_MAX_MD_SIZE bounds any digest; SHA-256 fills 32 bytes, which hex_lower turns into 64
    // digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Each step runs only if the one before succeeded, and the context is freed below whatever the
    // outcome.
    const bool done = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(ctx, text.value().data(), text.value().size()) == 1 &&
                      EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1 &&
                      EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    // A hashing failure is thrown rather than returned as nothing, since nothing here means a path
    // that is not UTF-8.
    if (!done) throw std::runtime_error("SHA-256 indisponible pour le sceau des bases");
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool sealed_for(const Location& location, const Stamp& stamp) {
    auto expected = seal(location, stamp);
    // A wrong length is refused before CRYPTO_memcmp, which reads the given number of bytes from
    // both buffers; an unsealable location also yields false.
    if (!expected || expected->size() != stamp.seal.size()) return false;
    return CRYPTO_memcmp(expected->data(), stamp.seal.data(), expected->size()) == 0;
}

}  // namespace vantrel::appel_context
