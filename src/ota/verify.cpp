/*
 * Checks downloaded content against a minisign signature: key and signature come as Base64 of
 * their files' text, are decoded, parsed by formats/minisign and verified over the signed bytes,
 * each stage prefixing its errors so the failing input can be told apart.
 */
#include "ota/verify.hpp"

#include "config/app_config.hpp"
#include "config/test_peers.hpp"
#include "formats/minisign.hpp"
#include "util/text.hpp"

namespace vantrel::ota::verify {

Result<std::string> updater_pubkey() {
    // A test key, when present, replaces the configured one; an empty result counts as no key.
    std::string key = test_peers::updater_key().value_or(config::current().updater.pubkey);
    if (key.empty()) return err("aucune clé publique updater dans la config");
    return key;
}

Result<std::string> base64_to_string(std::string_view text) {
    auto bytes = text::base64_decode_checked(text::trim(text));
    if (!bytes) return err("base64 invalide: " + bytes.error());
    if (!text::valid_utf8(bytes.value()))
        return err("contenu non UTF-8: séquence UTF-8 invalide");
    return std::move(bytes).value();
}

Result<Unit> verify(std::string_view signed_bytes, std::string_view signature, std::string_view pubkey) {
    auto key_text = base64_to_string(pubkey);
    if (!key_text) return err("clé publique: " + key_text.error());
    auto key = minisign::read_public_key(key_text.value());
    if (!key) return err("clé publique illisible: " + key.error());
    auto sig_text = base64_to_string(signature);
    if (!sig_text) return err("signature: " + sig_text.error());
    auto sig = minisign::read_signature(sig_text.value());
    if (!sig) return err("signature illisible: " + sig.error());
    if (auto checked = minisign::verify(key.value(), sig.value(), signed_bytes); !checked)
        return err("signature invalide: " + checked.error());
    return Unit{};
}

}  // namespace vantrel::ota::verify
