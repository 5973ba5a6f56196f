// The credential store: one AES-256-GCM file per key in the folder "credentials" of the
// application-data directory, under a store key derived with Argon2id from that folder's path.
// Files written by earlier versions under the deployment's legacy key are still read and are
// rewritten under the store key. Diagnostics on standard error name keys or files, never values.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.hpp"
#include "runtime/poisonable_lock.hpp"
#include "util/argon2.hpp"
#include "util/result.hpp"

namespace vantrel::keychain {

namespace fs = std::filesystem;

// ---- Deployment settings ------------------------------------------------------------------

struct Settings {
    std::string store_salt;                 // salt of the store key's derivation
    std::optional<std::string> legacy_key;  // 32 bytes; only ever used to decrypt old files
};

// The build's defaults: the shipped salt and no legacy key.
Settings default_settings();

// The settings of the deployment file `file` (JSON: "store_salt", a non-empty text, and
// "legacy_key", 64 hexadecimal characters, both optional), over the defaults. A missing file
// gives the defaults; an unreadable or ill-formed one is ignored with a "[keychain]" line
// that never quotes the file's content.
Settings load_settings(const fs::path& file);

// load_settings of the file named by the build (read once, at start).
Settings deployment_settings();

// ---- Credential files ---------------------------------------------------------------------

inline constexpr argon2::Cost kStoreKeyCost{16384, 2, 1};
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

// The file name of a key: Unicode letters and digits and "-", "_", ".", "@" stay, every other
// character becomes "_", then ".cred".
std::string file_name_of(std::string_view key);

// Nonce, then the ciphertext and its tag. Errors: "AES key: {}", "Encrypt: {}".
Result<std::string> encrypt_with(std::string_view key, std::string_view plaintext);
// Errors: "Credential file corrupted" (shorter than 13 bytes), "AES key: {}", "Decrypt: {}".
Result<std::string> decrypt_with(std::string_view key, std::string_view content);

// Replaces `path` with `content` as an owner-only (0600) file, through a sibling "{}.tmp" that
// is written, synced and renamed over it, then the folder is synced: a failure at any point
// leaves the previous file whole. Error: "Write credential: {}".
Result<Unit> write_private(const fs::path& path, std::string_view content);

// ---- The store ----------------------------------------------------------------------------

class Store {
public:
    // Creates "credentials" in `app_data_dir` (0700) and remembers it with the settings; only
    // the first call has an effect. Never fails.
    void init(const fs::path& app_data_dir, Settings settings);

    Result<fs::path> cred_path(std::string_view key) const;
    // The store key, derived on first use and then kept for the life of the store.
    Result<std::string> derived_key();

    // The stored text, none when no readable file exists, or a failure. Keys are stored in NFC;
    // a file written under the key's decomposed (or as-given) form is still found, and moved to
    // the NFC name when read.
    Result<std::optional<std::string>> get(std::string_view key);
    Result<Unit> set(std::string_view key, std::string_view value);
    // Succeeds also when nothing was stored.
    Result<Unit> remove(std::string_view key);
    // Rewrites every file that only the legacy key opens. Never fails.
    void migrate_legacy_credentials();

private:
    std::optional<runtime::PoisonableLock::Guard> lock();
    Result<Unit> set_unlocked(std::string_view key, std::string_view value);
    Result<std::optional<std::string>> get_unlocked(std::string_view key);
    std::optional<fs::path> dir() const;
    const std::optional<std::string>& legacy_key() const;

    mutable std::mutex cells_;  // guards the set-once cells below
    std::optional<fs::path> dir_;
    Settings settings_;
    std::optional<std::string> derived_;

    runtime::PoisonableLock operations_;  // serialises every read, write, deletion and the start-up walk
};

// The process's store.
Store& store();

// Set-up: initialises the process's store in the application-data directory with the
// deployment's settings.
void init(const fs::path& app_data_dir);

// The process's store operations.
Result<std::optional<std::string>> keychain_get(std::string_view key);
Result<Unit> keychain_set(std::string_view key, std::string_view value);
Result<Unit> keychain_delete(std::string_view key);
void migrate_legacy_credentials();

// The password for a mail command: `password` when it is not empty, otherwise the stored one of
// `login`. Error: "Mot de passe absent pour {} — reconfigurez-le dans Préférences", or the store's.
Result<std::string> resolve_password(std::string_view login, std::string_view password, Store& from = store());

// ---- Commands -----------------------------------------------------------------------------

inline constexpr std::string_view kBackupPinKey = "__vantrel_backup_pin__";
inline constexpr std::string_view kBackupSecretKey = "__vantrel_backup_secret__";
inline constexpr argon2::Cost kArchiveKeyCost{65536, 3, 1};

Result<bool> cmd_keychain_has_blocking(std::string_view account, Store& s = store());
Result<Unit> cmd_keychain_set_blocking(std::string_view account, std::string_view password, Store& s = store());
Result<Unit> cmd_keychain_delete_blocking(std::string_view account, Store& s = store());
Result<Unit> cmd_backup_pin_set_blocking(std::string_view pin, Store& s = store());
Result<Unit> cmd_backup_secret_set_blocking(std::string_view secret, Store& s = store());
// The backup archive's password: 64 lower-case hexadecimal characters.
Result<std::string> cmd_backup_key_derive_blocking(std::string_view email, std::string_view secret);

std::vector<commands::Command> commands();

}  // namespace vantrel::keychain
