// The credential store: set-once folder and key, one lock over every file operation, the
// legacy read-and-rewrite and the start-up walk.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "keychain/keychain.hpp"
#include "util/secure.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::keychain {

namespace {

constexpr const char* kNotInitialized = "Credential store not initialized";
constexpr const char* kLockInterrupted = "Credential store lock interrupted";

// Prints exactly the view's bytes with %.*s, so the text needs no terminating NUL.
void diagnostic(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

// The whole file, or the system's error text.
Result<std::string> read_file(const fs::path& path) {
    // Reads in 4 KiB chunks until end of file, retrying reads cut by a signal; any error closes
    // the descriptor and gives only strerror's text, which callers prefix.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(std::strerror(errno));
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return err(std::strerror(code));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

// Used as the existence test: a missing file and one whose folder cannot be searched both count as
// absent.
bool metadata_readable(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> as_text(std::string plain) {
    // Plaintext that is not valid UTF-8 is wiped and refused, e.g. "UTF-8: invalid utf-8 sequence
    // at byte 3".
    if (auto bad = unicode::first_invalid_utf8(plain)) {
        secure::wipe(plain);
        return err(text::fill("UTF-8: {}", {text::fill("invalid utf-8 sequence at byte {}", {std::to_string(*bad)})}));
    }
    return plain;
}

}  // namespace

// Every read, write and deletion holds the operations lock; nothing when a holder has left it
// through an exception (the store is then broken for the life of the process).
std::optional<runtime::PoisonableLock::Guard> Store::lock() { return operations_.acquire(); }

// The folder is created and narrowed on every call, with errors ignored, but only the first call's
// folder and settings are kept under cells_.
void Store::init(const fs::path& app_data_dir, Settings settings) {
    const fs::path dir = app_data_dir / "credentials";
    std::error_code ec;
    fs::create_directories(dir, ec);
    (void)::chmod(dir.c_str(), 0700);
    std::lock_guard cells(cells_);
    if (dir_) return;
    dir_ = dir;
    settings_ = std::move(settings);
}

std::optional<fs::path> Store::dir() const {
    std::lock_guard cells(cells_);
    return dir_;
}

const std::optional<std::string>& Store::legacy_key() const {
    std::lock_guard cells(cells_);
    return settings_.legacy_key;  // set once, together with the folder
}

Result<fs::path> Store::cred_path(std::string_view key) const {
    auto d = dir();
    if (!d) return err(kNotInitialized);
    return *d / file_name_of(key);
}

// cells_ is held through the Argon2 derivation, so concurrent first callers wait and it runs once.
// The folder's path is the password, so files written under another path do not open with this
// key.
Result<std::string> Store::derived_key() {
    std::lock_guard cells(cells_);
    if (derived_) return *derived_;
    if (!dir_) return err(kNotInitialized);
    const std::string password = text::sanitize_utf8(dir_->native());
    auto key = argon2::derive_id(password, settings_.store_salt, kStoreKeyCost, kKeyBytes);
    if (!key) return err(text::fill("argon2 derive: {}", {key.error()}));
    derived_ = std::move(key).value();
    return *derived_;
}

// Takes no lock: every caller already holds the operations lock.
Result<Unit> Store::set_unlocked(std::string_view key, std::string_view value) {
    auto path = cred_path(key);
    if (!path) return Error{path.error()};
    auto store_key = derived_key();
    if (!store_key) return Error{store_key.error()};
    auto content = encrypt_with(store_key.value(), value);
    if (!content) return Error{content.error()};
    return write_private(path.value(), content.value());
}

namespace {

// The forms under which a key's file may have been written, the NFC one first.
std::vector<std::string> key_forms(std::string_view key) {
    // Example: a key with a decomposed "é" yields its NFC form first, then the decomposed one,
    // which equals the key as given and so appears once; a plain ASCII key yields a single form.
    std::vector<std::string> forms{unicode::nfc(key)};
    for (std::string other : {unicode::nfd(key), std::string(key)})
        if (std::find(forms.begin(), forms.end(), other) == forms.end()) forms.push_back(std::move(other));
    return forms;
}

}  // namespace

Result<std::optional<std::string>> Store::get(std::string_view key) {
    auto guard = lock();
    if (!guard) return err(kLockInterrupted);
    const auto forms = key_forms(key);
    for (size_t i = 0; i < forms.size(); ++i) {
        // The first form with a file decides; a read error on any form ends the search with that
        // error.
        auto found = get_unlocked(forms[i]);
        if (!found || !found.value()) {
            if (!found) return found;
            continue;
        }
        // A value found under an older form is rewritten under the NFC name, and the old file is
        // removed only when that write succeeded.
        if (i > 0 && set_unlocked(forms[0], *found.value()).ok()) {
            if (auto old = cred_path(forms[i])) ::unlink(old.value().c_str());
        }
        return found;
    }
    return std::optional<std::string>{};
}

Result<std::optional<std::string>> Store::get_unlocked(std::string_view key) {
    auto path = cred_path(key);
    if (!path) return Error{path.error()};
    if (!metadata_readable(path.value())) return std::optional<std::string>{};
    auto content = read_file(path.value());
    if (!content) return err(text::fill("Read credential: {}", {content.error()}));
    auto store_key = derived_key();
    if (!store_key) return Error{store_key.error()};

    // The store key is tried first; the legacy key only when one is configured and the store key
    // fails.
    if (auto plain = decrypt_with(store_key.value(), content.value())) {
        auto value = as_text(std::move(plain).value());
        if (!value) return Error{value.error()};
        return std::optional<std::string>(std::move(value).value());
    }
    std::optional<Result<std::string>> legacy;
    if (const auto& legacy_bytes = legacy_key()) legacy.emplace(decrypt_with(*legacy_bytes, content.value()));
    if (!legacy || !legacy->ok()) {
        diagnostic(text::fill("[keychain] {} illisible : aucune clé connue ne le déchiffre — le mot de passe devra "
                              "être ressaisi dans Préférences",
                              {key}));
        // An undecryptable file is reported as absent and left in place, so the user re-enters the
        // password.
        return std::optional<std::string>{};
    }
    auto value = as_text(std::move(*legacy).value());
    if (!value) return Error{value.error()};
    // A legacy hit is rewritten under the store key at the same name; a failed rewrite is silent
    // and the value is still returned.
    if (set_unlocked(key, value.value()).ok())
        diagnostic(text::fill("[keychain] Migrated {} from legacy AES key to derived key", {key}));
    return std::optional<std::string>(std::move(value).value());
}

Result<Unit> Store::set(std::string_view key, std::string_view value) {
    auto guard = lock();
    if (!guard) return err(kLockInterrupted);
    const auto forms = key_forms(key);
    // The NFC file is written first; on failure the older forms' files are left untouched.
    auto written = set_unlocked(forms[0], value);
    if (!written) return written;
    // One file per key: an older form's file goes once the NFC one holds the value.
    for (size_t i = 1; i < forms.size(); ++i)
        if (auto old = cred_path(forms[i]); old && metadata_readable(old.value())) ::unlink(old.value().c_str());
    return written;
}

Result<Unit> Store::remove(std::string_view key) {
    auto guard = lock();
    if (!guard) return err(kLockInterrupted);
    // Every form's file is deleted; missing ones are skipped, and the first failed unlink stops
    // the loop, leaving later forms in place.
    for (const auto& form : key_forms(key)) {
        auto path = cred_path(form);
        if (!path) return Error{path.error()};
        if (!metadata_readable(path.value())) continue;
        if (::unlink(path.value().c_str()) != 0)
            return err(text::fill("Delete credential: {}", {std::strerror(errno)}));
    }
    return Unit{};
}

void Store::migrate_legacy_credentials() {
    auto guard = lock();
    // Holding the operations lock keeps the walk from interleaving with get, set and remove; a
    // poisoned lock skips the walk.
    if (!guard) return;
    auto d = dir();
    if (!d) return;
    // Without a legacy key in this deployment nothing can need rewriting, and the store key
    // (a deliberately costly derivation) need not be made for nothing at every start.
    const auto& legacy_bytes = legacy_key();
    if (!legacy_bytes) return;
    auto store_key = derived_key();
    if (!store_key) return;

    std::error_code ec;
    fs::directory_iterator it(*d, ec), end;
    if (ec) return;
    // An error while advancing ends the walk; files already rewritten stay rewritten.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (path.extension() != ".cred") continue;
        auto skipped = [](std::string_view why) {
            diagnostic(text::fill("[keychain] Eager migration skipped one file: {}", {why}));
        };
        auto content = read_file(path);
        if (!content) {
            skipped(text::fill("Read credential: {}", {content.error()}));
            continue;
        }
        // Files the store key opens are current; files neither key opens are skipped silently here
        // and reported when read.
        if (decrypt_with(store_key.value(), content.value()).ok()) continue;
        auto plain = decrypt_with(*legacy_bytes, content.value());
        if (!plain) continue;
        auto rewritten = encrypt_with(store_key.value(), plain.value());
        // The legacy plaintext is wiped whether or not re-encryption succeeded.
        secure::wipe(plain.value());
        Result<Unit> written = rewritten ? write_private(path, rewritten.value()) : Result<Unit>(Error{rewritten.error()});
        if (!written) {
            skipped(written.error());
            continue;
        }
        // The file name is printed only when it is valid UTF-8, otherwise "?".
        const std::string name = path.filename().native();
        diagnostic(text::fill("[keychain] Eager-migrated {} to derived key",
                              {unicode::first_invalid_utf8(name) ? std::string_view("?") : std::string_view(name)}));
    }
}

Store& store() {
    static Store* process_store = new Store();  // lives until the process ends
    return *process_store;
}

void init(const fs::path& app_data_dir) { store().init(app_data_dir, deployment_settings()); }

Result<std::optional<std::string>> keychain_get(std::string_view key) { return store().get(key); }
Result<Unit> keychain_set(std::string_view key, std::string_view value) { return store().set(key, value); }
Result<Unit> keychain_delete(std::string_view key) { return store().remove(key); }
void migrate_legacy_credentials() { store().migrate_legacy_credentials(); }

Result<std::string> resolve_password(std::string_view login, std::string_view password, Store& from) {
    // A non-empty given password wins; a stored empty text counts as none, so both lead to the
    // error naming the login.
    if (!password.empty()) return std::string(password);
    auto stored = from.get(login);
    if (!stored) return Error{stored.error()};
    if (stored.value() && !stored.value()->empty()) return std::move(*stored.value());
    return err(text::fill("Mot de passe absent pour {} — reconfigurez-le dans Préférences", {login}));
}

}  // namespace vantrel::keychain
