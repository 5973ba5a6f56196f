// The signature check of everything the updaters download: the updater public key of the
// application configuration (in the test variants, the key of VANTREL_TEST_UPDATER_KEY), and a
// minisign signature given as the Base64 of its file's text, checked by formats/minisign.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrel::ota::verify {

// The updater public key (Base64 of the key file); "aucune clé publique updater dans la
// config" when none is configured.
Result<std::string> updater_pubkey();

// Checks the signature of `signed_bytes`. `signature` and `pubkey` are the Base64 of the
// signature file's and of the public-key file's texts. Errors: "clé publique: {}", "clé
// publique illisible: {}", "signature: {}", "signature illisible: {}", "signature invalide: {}".
Result<Unit> verify(std::string_view signed_bytes, std::string_view signature, std::string_view pubkey);

// White space trimmed at both ends, standard padded Base64 decoded, UTF-8 required. Errors:
// "base64 invalide: {}", "contenu non UTF-8: {}".
Result<std::string> base64_to_string(std::string_view text);

}  // namespace vantrel::ota::verify
