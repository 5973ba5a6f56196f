// The interface's commands over the credential store, the backup secrets and the archive key.
#include "keychain/keychain.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::keychain {

namespace {
// The archive key's salt, the same on every installation so that archives open elsewhere.
constexpr std::string_view kArchiveKeySalt = "tolvane-quirex-madrono-x4";
}  // namespace

// The account is trimmed, so " bob " and "bob" name the same entry. A blank account gives false
// without a store lookup. A store failure is passed on as an error; otherwise the result is
// whether a value is stored.
Result<bool> cmd_keychain_has_blocking(std::string_view account, Store& s) {
    const std::string trimmed = unicode::trim(account);
    if (trimmed.empty()) return false;
    auto stored = s.get(trimmed);
    if (!stored) return Error{stored.error()};
    return stored.value().has_value();
}

// Unlike the has command, a blank account is an error here. The password is stored exactly as
// given, and an empty one is refused.
Result<Unit> cmd_keychain_set_blocking(std::string_view account, std::string_view password, Store& s) {
    const std::string trimmed = unicode::trim(account);
    if (trimmed.empty()) return err("account requis");
    if (password.empty()) return err("password vide");
    return s.set(trimmed, password);
}

// The trimmed account is handed to Store::remove, and its result is returned as is.
Result<Unit> cmd_keychain_delete_blocking(std::string_view account, Store& s) {
    const std::string trimmed = unicode::trim(account);
    if (trimmed.empty()) return err("account requis");
    return s.remove(trimmed);
}

// Stored under the fixed kBackupPinKey entry; an empty pin is refused before the store is touched.
Result<Unit> cmd_backup_pin_set_blocking(std::string_view pin, Store& s) {
    if (pin.empty()) return err("pin vide");
    return s.set(kBackupPinKey, pin);
}

// Same pattern for the backup secret under kBackupSecretKey, with its own error code.
Result<Unit> cmd_backup_secret_set_blocking(std::string_view secret, Store& s) {
    if (secret.empty()) return err("BACKUP_NO_SECRET");
    return s.set(kBackupSecretKey, secret);
}

// The address is trimmed and lowercased, so different spellings of one address derive the same
// key, while the secret is used exactly as given. A NUL byte joins the two, so ("ab","c") and
// ("a","bc") give different inputs. argon2::derive_id with the fixed archive salt and
// kArchiveKeyCost yields kKeyBytes bytes, which are returned as lowercase hex.
Result<std::string> cmd_backup_key_derive_blocking(std::string_view email, std::string_view secret) {
    const std::string address = unicode::to_lower(unicode::trim(email));
    if (address.empty()) return err("BACKUP_NO_EMAIL");
    if (secret.empty()) return err("BACKUP_NO_SECRET");
    std::string input = address;
    input.push_back('\0');
    input.append(secret);
    auto key = argon2::derive_id(input, kArchiveKeySalt, kArchiveKeyCost, kKeyBytes);
    if (!key) return err(text::fill("argon2 derive: {}", {key.error()}));
    return text::hex_lower(key.value());
}

// Builds the command table. Each entry gives a name, the "keychain" group, async mode, argument
// names, a result-type description and a handler. Handlers read their arguments from the call,
// then run the blocking function through call.work.
std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    using commands::Mode;
    // Makes a handler for one fixed key, used by both get commands. It reads the key with
    // keychain_get and returns the stored text, or JSON null when nothing is stored.
    auto stored_text = [](std::string_view key) {
        return [key](CommandCall& call) -> Result<Json> {
            return call.work([key]() -> Result<Json> {
                auto stored = keychain_get(key);
                if (!stored) return Error{stored.error()};
                return stored.value() ? Json(*stored.value()) : Json();
            });
        };
    };
    return {
        Command{"cmd_keychain_has", "keychain", Mode::Async, nullptr, {"account"}, "boolean",
                [](CommandCall& call) -> Result<Json> {
                    auto account = call.arg<std::string>("account");
                    return call.work([&] { return cmd_keychain_has_blocking(account); });
                }},
        Command{"cmd_keychain_set", "keychain", Mode::Async, nullptr, {"account", "password"}, "null",
                [](CommandCall& call) -> Result<Json> {
                    auto account = call.arg<std::string>("account");
                    auto password = call.arg<std::string>("password");
                    return call.work([&] { return cmd_keychain_set_blocking(account, password); });
                }},
        Command{"cmd_keychain_delete", "keychain", Mode::Async, nullptr, {"account"}, "null",
                [](CommandCall& call) -> Result<Json> {
                    auto account = call.arg<std::string>("account");
                    return call.work([&] { return cmd_keychain_delete_blocking(account); });
                }},
        Command{"cmd_backup_pin_set", "keychain", Mode::Async, nullptr, {"pin"}, "null",
                [](CommandCall& call) -> Result<Json> {
                    auto pin = call.arg<std::string>("pin");
                    return call.work([&] { return cmd_backup_pin_set_blocking(pin); });
                }},
        Command{"cmd_backup_pin_get", "keychain", Mode::Async, nullptr, {}, "string | null", stored_text(kBackupPinKey)},
        Command{"cmd_backup_pin_clear", "keychain", Mode::Async, nullptr, {}, "null",
                [](CommandCall& call) -> Result<Json> {
                    // Clearing calls keychain_delete directly and reads no arguments.
                    return call.work([] { return keychain_delete(kBackupPinKey); });
                }},
        Command{"cmd_backup_secret_set", "keychain", Mode::Async, nullptr, {"secret"}, "null",
                [](CommandCall& call) -> Result<Json> {
                    auto secret = call.arg<std::string>("secret");
                    return call.work([&] { return cmd_backup_secret_set_blocking(secret); });
                }},
        Command{"cmd_backup_secret_get", "keychain", Mode::Async, nullptr, {}, "string | null",
                stored_text(kBackupSecretKey)},
        Command{"cmd_backup_key_derive", "keychain", Mode::Async, nullptr, {"email", "secret"}, "64 hexadecimal characters",
                [](CommandCall& call) -> Result<Json> {
                    auto email = call.arg<std::string>("email");
                    auto secret = call.arg<std::string>("secret");
                    return call.work([&] { return cmd_backup_key_derive_blocking(email, secret); });
                }},
    };
}

}  // namespace vantrel::keychain
