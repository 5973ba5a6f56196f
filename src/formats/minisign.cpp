/*
 * Reads minisign public-key and signature files from their text and checks a signature with
 * OpenSSL. Each reader splits the text into a fixed number of lines with file_lines, checks the
 * line prefixes, and decodes fixed-size Base64 records with record before copying their fields
 * into the structs. verify takes both parsed structs. It compares key ids, checks Ed25519 over the
 * message or its BLAKE2b-512 digest, then checks the global signature over the signature bytes
 * followed by the trusted comment. Every failure is returned as a French error text, not thrown.
 */
#include "formats/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "util/text.hpp"

namespace vantrel::minisign {

namespace {

// Both prefixes must match exactly, case and trailing space included; the trusted one is also cut
// off the third line to give the trusted comment.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a key or signature file: exactly `count` lines, then only empty ones. A line
// ends at "\n", a "\r" before it is dropped.
Result<std::vector<std::string_view>> file_lines(std::string_view text, size_t count) {
    std::vector<std::string_view> lines;
    // A final "\n" ends the loop without adding an empty line: "a\r\nb\n" gives "a" and "b", while
    // "a\n\n" gives "a" and one empty line.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    // The surplus empty lines are cut off after the check, so callers can index exactly `count`
    // lines.
    if (lines.size() < count)
        return err(text::fill("{} lignes attendues, {} trouvées", {std::to_string(count), std::to_string(lines.size())}));
    for (size_t i = count; i < lines.size(); ++i)
        if (!lines[i].empty()) return err(text::fill("contenu inattendu à la ligne {}", {std::to_string(i + 1)}));
    lines.resize(count);
    return lines;
}

// Decodes one Base64 line and requires exactly `size` bytes; `what` names the record in the error
// text. The exact size lets callers slice fixed offsets without further bounds checks.
Result<std::string> record(std::string_view line, size_t size, std::string_view what) {
    auto bytes = text::base64_decode_checked(line);
    if (!bytes) return err(text::fill("{} : base64 invalide ({})", {what, bytes.error()}));
    if (bytes.value().size() != size)
        return err(text::fill("{} : {} octets au lieu de {}", {what, std::to_string(bytes.value().size()), std::to_string(size)}));
    return std::move(bytes).value();
}

// Copies the first N bytes of `bytes`; callers pass a slice of a record whose length record
// already fixed, so at least N bytes are there.
template <size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

// Deleters so the OpenSSL key and context are freed on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 over `message`; false for a wrong signature, an error when OpenSSL cannot check.
Result<bool> ed25519_holds(const PublicKey& key, const unsigned char* sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey) return err("clé Ed25519 refusée par OpenSSL");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return err("vérification Ed25519 indisponible");
    // Ed25519 takes the whole message in one call, with no digest set at init; 64 is the signature
    // length. Any result other than 1 counts as a wrong signature, not an error.
    const int outcome = EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size());
    return outcome == 1;
}

// Hashes the whole message in one call; `length` receives the digest size, 64 bytes for
// BLAKE2b-512.
Result<std::string> blake2b512(std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
        return err("BLAKE2b-512 indisponible");
    return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

// Walks the id from its last byte to its first, two hex digits per byte, then strips leading
// zeros. Example: bytes AB 00 00 00 00 00 00 0C give "0C000000000000AB", printed as
// "C000000000000AB".
std::string key_id_text(const KeyId& id) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = id.size(); i-- > 0;) {
        out.push_back(digits[id[i] >> 4]);
        out.push_back(digits[id[i] & 15]);
    }
    const size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

Result<PublicKey> read_public_key(std::string_view text) {
    auto lines = file_lines(text, 2);
    if (!lines) return Error{lines.error()};
    const auto& l = lines.value();
    if (!text::starts_with(l[0], kUntrustedPrefix)) return err("la première ligne doit commencer par « untrusted comment: »");
    // 42 bytes: 2 of algorithm name, 8 of key id, 32 of Ed25519 key, sliced at offsets 0, 2 and
    // 10.
    auto bytes = record(l[1], 42, "clé");
    if (!bytes) return Error{bytes.error()};
    const std::string_view b = bytes.value();
    // Only "Ed" is accepted for keys; the pre-hashed "ED" tag is read only on signatures.
    if (b.substr(0, 2) != "Ed") return err("algorithme de clé inconnu");
    PublicKey key;
    copy_into(key.key_id, b.substr(2, 8));
    copy_into(key.key, b.substr(10, 32));
    return key;
}

Result<Signature> read_signature(std::string_view text) {
    auto lines = file_lines(text, 4);
    if (!lines) return Error{lines.error()};
    const auto& l = lines.value();
    if (!text::starts_with(l[0], kUntrustedPrefix)) return err("la première ligne doit commencer par « untrusted comment: »");
    // 74 bytes: the 2-byte algorithm, the 8-byte key id at offset 2 and the 64-byte signature at
    // offset 10.
    auto bytes = record(l[1], 74, "signature");
    if (!bytes) return Error{bytes.error()};
    const std::string_view b = bytes.value();
    Signature sig;
    if (b.substr(0, 2) == "ED") sig.algorithm = Algorithm::Prehashed;
    else if (b.substr(0, 2) == "Ed") sig.algorithm = Algorithm::Legacy;
    else return err("algorithme de signature inconnu");
    copy_into(sig.key_id, b.substr(2, 8));
    copy_into(sig.signature, b.substr(10, 64));
    if (!text::starts_with(l[2], kTrustedPrefix)) return err("la troisième ligne doit commencer par « trusted comment: »");
    // Everything after the prefix is kept, trailing spaces included, because the global signature
    // covers these exact bytes.
    sig.trusted_comment = std::string(l[2].substr(kTrustedPrefix.size()));
    auto global = record(l[3], 64, "signature globale");
    if (!global) return Error{global.error()};
    copy_into(sig.global_signature, global.value());
    return sig;
}

Result<Unit> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    // The key ids are compared before any cryptography, so a file signed by another key fails with
    // both ids in the message.
    if (key.key_id != signature.key_id)
        return err(text::fill("signée par la clé {}, la clé attendue est {}",
                              {key_id_text(signature.key_id), key_id_text(key.key_id)}));
    // `digest` lives outside the branch because `signed_bytes` views it and is used after the
    // branch ends.
    std::string digest;
    std::string_view signed_bytes = message;
    if (signature.algorithm == Algorithm::Prehashed) {
        auto d = blake2b512(message);
        if (!d) return Error{d.error()};
        digest = std::move(d).value();
        signed_bytes = digest;
    }
    auto holds = ed25519_holds(key, signature.signature.data(), signed_bytes);
    if (!holds) return Error{holds.error()};
    if (!holds.value()) return err("la signature ne correspond pas au contenu");
    // The global signature covers the 64 raw signature bytes directly followed by the trusted
    // comment text, with no separator.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    auto comment_holds = ed25519_holds(key, signature.global_signature.data(), global);
    if (!comment_holds) return Error{comment_holds.error()};
    if (!comment_holds.value()) return err("la signature globale ne correspond pas au commentaire de confiance");
    return Unit{};
}

}  // namespace vantrel::minisign
