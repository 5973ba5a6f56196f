// The deployment's settings of the credential store.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "keychain/keychain.hpp"
#include "util/text.hpp"
#include "util/strict_json.hpp"

namespace vantrel::keychain {

namespace {

// The reason is never taken from the file's content (it may hold the legacy key).
Settings ignored(const fs::path& file, const char* reason) {
    // Falls back to the defaults as a whole, so one bad field also discards a valid store_salt in
    // the same file.
    std::fprintf(stderr, "[keychain] réglages %s ignorés : %s\n", file.c_str(), reason);
    return default_settings();
}

}  // namespace

Settings default_settings() { return Settings{config::settings::kKeychainStoreSalt, std::nullopt}; }

Settings load_settings(const fs::path& file) {
    std::error_code ec;
    // With the error_code overload a failed existence check counts as missing and gives the
    // defaults without a diagnostic.
    if (!fs::exists(file, ec)) return default_settings();
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in) return ignored(file, "lecture impossible");
    auto parsed = strict_json::parse_bounded(content.str());
    // An unparseable text or a JSON value that is not an object, such as an array, is ignored
    // whole.
    if (!parsed || !parsed.value().is_object()) return ignored(file, "objet JSON attendu");
    const nlohmann::json& doc = parsed.value();

    Settings settings = default_settings();
    if (auto it = doc.find("store_salt"); it != doc.end()) {
        if (!it->is_string() || it->get_ref<const std::string&>().empty())
            return ignored(file, "store_salt doit être un texte non vide");
        settings.store_salt = it->get<std::string>();
    }
    if (auto it = doc.find("legacy_key"); it != doc.end()) {
        std::optional<std::string> key;
        // A non-string, a text that text::hex_decode rejects, or one decoding to other than 32
        // bytes is refused; 62 hexadecimal characters decode to 31 bytes and fail.
        if (it->is_string()) key = text::hex_decode(it->get_ref<const std::string&>());
        if (!key || key->size() != kKeyBytes)
            return ignored(file, "legacy_key doit compter 64 caractères hexadécimaux");
        settings.legacy_key = std::move(key);
    }
    return settings;
}

Settings deployment_settings() { return load_settings(config::settings::kKeychainSettingsFile); }

}  // namespace vantrel::keychain
