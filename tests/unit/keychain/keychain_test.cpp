/*
 * Exercises the credential Store end to end: init binds it to an application-data directory and a
 * Settings pair of store salt and optional legacy key, set, get and remove map each key to an
 * encrypted file under credentials/, and migrate_legacy_credentials rewrites files that only the
 * legacy key opens. An independent checker decrypts files given only the credentials path and
 * salt, pinning down the on-disk format, while direct calls to encrypt_with and write_private
 * plant files the store did not write. Settings loading, the cipher's length checks, file naming
 * and Unicode normalisation of keys are covered separately.
 */
#include "keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/crypto_check.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;

namespace {

// The salt load_settings returns when no file overrides it, and the one handed to the independent
// checker.
constexpr const char* kShippedSalt = "zubrin9-magnola-quiver-k8w5";
// encrypt_with and decrypt_with refuse a key of the wrong length, so the planted legacy key must
// be exactly 32 bytes.
static_assert(std::char_traits<char>::length(kPlantedLegacyKey) == 32);

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps permission and special bits only; if stat fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Shipped salt plus the planted legacy key, so fixture tests can read legacy files.
keychain::Settings settings_with_legacy() { return {kShippedSalt, std::string(kPlantedLegacyKey)}; }

// A store in a fresh application-data directory.
class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override { store.init(home.app_data(), settings_with_legacy()); }
    fs::path cred_dir() const { return home.app_data() / "credentials"; }
    // The checker gets only the credentials folder, the salt and the file, and returns the
    // plaintext as lowercase hex.
    std::string decrypted_independently(const fs::path& file) {
        return crypto_check({"decrypt-cred", cred_dir().string(), kShippedSalt, file.string()});
    }
    // Encrypts straight with the legacy key and writes through write_private, bypassing the store,
    // to plant a file that only the legacy key opens.
    void write_legacy(const std::string& name, const std::string& value) {
        auto content = keychain::encrypt_with(kPlantedLegacyKey, value);
        ASSERT_TRUE(content.ok());
        ASSERT_TRUE(keychain::write_private(cred_dir() / name, content.value()).ok());
    }

    TempHome home;
    keychain::Store store;
};

}  // namespace

TEST_F(CredentialStore, SetThenGetAndTheFileOpensWithTheStoreDerivationElsewhere) {
    const std::string value = kPlantedPassword;
    ASSERT_TRUE(store.set("prenom.nom@ac-x.fr", value).ok());
    auto back = store.get("prenom.nom@ac-x.fr");
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back.value().has_value());
    EXPECT_TRUE(*back.value() == value);

    const fs::path file = cred_dir() / "prenom.nom@ac-x.fr.cred";
    const std::string first = read_bytes(file);
    // Each file holds the value plus 28 bytes of overhead.
    EXPECT_EQ(first.size(), value.size() + 28);
    // The file is readable by its owner only, and the folder is owner-only as well.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(cred_dir()), 0700u);
    EXPECT_TRUE(decrypted_independently(file) == text::hex_lower(value));

    // Writing the same value again must still change the bytes.
    ASSERT_TRUE(store.set("prenom.nom@ac-x.fr", value).ok());
    EXPECT_NE(read_bytes(file), first) << "each write draws a fresh nonce";
    // No .tmp sibling is left after a successful set.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    ASSERT_TRUE(store.set("vide@ac-x.fr", "").ok());
    // An empty value still gets a file of pure overhead and reads back as an empty string, not as
    // absent.
    EXPECT_EQ(fs::file_size(cred_dir() / "vide@ac-x.fr.cred"), 28u);
    EXPECT_EQ(store.get("vide@ac-x.fr").value(), std::optional<std::string>(""));
}

TEST_F(CredentialStore, AbsentKeysReadAsNoneAndDeleteQuietly) {
    // A key never set reads as an empty optional rather than an error, and reading creates no
    // file.
    auto none = store.get("jamais@ac-x.fr");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    EXPECT_FALSE(fs::exists(cred_dir() / "jamais@ac-x.fr.cred"));
    EXPECT_TRUE(store.remove("jamais@ac-x.fr").ok());

    ASSERT_TRUE(store.set("x@y", kPlantedPassword).ok());
    ASSERT_TRUE(store.remove("x@y").ok());
    EXPECT_FALSE(fs::exists(cred_dir() / "x@y.cred"));
    EXPECT_FALSE(store.get("x@y").value().has_value());
}

TEST(CredentialStoreNames, KeysMapToFileNames) {
    // Letters and digits, non-ASCII ones included, and ".", "-", "_" and "@" are kept; space,
    // slash, backslash, plus, colon, tab and "€" each become "_". Distinct keys can thus share a
    // file: "a b", "a/b" and "a_b" all map to a_b.cred. In "../.." only the slash changes, giving
    // ".._.." before the suffix.
    const std::pair<std::string, std::string> cases[] = {
        {"prenom.nom-2_b@ac-x.fr", "prenom.nom-2_b@ac-x.fr.cred"},
        {"a b", "a_b.cred"},
        {"a/b", "a_b.cred"},
        {"a_b", "a_b.cred"},
        {"a\\b+c:d\te", "a_b_c_d_e.cred"},
        {"../..", ".._...cred"},
        {"élève.Ωμέγα٣", "élève.Ωμέγα٣.cred"},
        {"Nom€", "Nom_.cred"},
        {"__vantrel_backup_pin__", "__vantrel_backup_pin__.cred"},
        {"__vantrel_backup_secret__", "__vantrel_backup_secret__.cred"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(keychain::file_name_of(key), name) << key;
    // Case is kept, so keys differing only in case use different files.
    EXPECT_NE(keychain::file_name_of("Nom@x"), keychain::file_name_of("nom@x"));
}

TEST_F(CredentialStore, AFileNoKeyOpensReadsAsNoneWithItsLineAndStays) {
    const fs::path file = cred_dir() / "x@y.cred";
    // Five bytes, too short to hold the overhead, so no key can open it.
    write_file(file, "court");
    testing::internal::CaptureStderr();
    auto got = store.get("x@y");
    auto has = keychain::cmd_keychain_has_blocking("x@y", store);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got.value().has_value());
    ASSERT_TRUE(has.ok());
    EXPECT_FALSE(has.value());
    // The warning names the key and says the password must be entered again.
    EXPECT_NE(err.find("[keychain] x@y illisible : aucune clé connue ne le déchiffre — le mot de passe devra être "
                       "ressaisi dans Préférences\n"),
              std::string::npos)
        << err;
    // The unreadable file is left on disk, not deleted.
    EXPECT_EQ(read_bytes(file), "court");

    // A file that exists but cannot be read is a failure, not an absence.
    fs::create_directories(cred_dir() / "dossier@y.cred");
    // A directory sits at the file's path, so the read itself fails and has reports that failure
    // instead of false.
    auto unreadable = keychain::cmd_keychain_has_blocking("dossier@y", store);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(text::starts_with(unreadable.error(), "Read credential: ")) << unreadable.error();
}

TEST_F(CredentialStore, ALegacyFileIsReadThenRewrittenUnderTheStoreKey) {
    write_legacy("x@y.cred", kPlantedPassword);
    testing::internal::CaptureStderr();
    // The first get opens the file with the legacy key and rewrites it under the derived key; the
    // second reads the new file directly, which is why exactly one migration line is logged.
    auto first = store.get("x@y");
    auto second = store.get("x@y");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_TRUE(first.value() == std::optional<std::string>(kPlantedPassword));
    EXPECT_TRUE(second.value() == std::optional<std::string>(kPlantedPassword));
    EXPECT_EQ(err, "[keychain] Migrated x@y from legacy AES key to derived key\n");
    EXPECT_TRUE(decrypted_independently(cred_dir() / "x@y.cred") == text::hex_lower(kPlantedPassword));
}

TEST(CredentialStoreLegacy, WithoutALegacyKeyOldFilesReadAsNone) {
    TempHome home;
    keychain::Store store;
    // default_settings carries no legacy key, so nothing can open a legacy file.
    store.init(home.app_data(), keychain::default_settings());
    auto content = keychain::encrypt_with(kPlantedLegacyKey, kPlantedPassword);
    ASSERT_TRUE(content.ok());
    const fs::path file = home.app_data() / "credentials" / "x@y.cred";
    ASSERT_TRUE(keychain::write_private(file, content.value()).ok());
    testing::internal::CaptureStderr();
    auto got = store.get("x@y");
    // With no legacy key, the start-up walk leaves the file unchanged too.
    store.migrate_legacy_credentials();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got.value().has_value());
    EXPECT_NE(err.find("x@y illisible"), std::string::npos);
    EXPECT_EQ(read_bytes(file), content.value());
}

TEST_F(CredentialStore, TheStartUpWalkRewritesOnlyLegacyCredFiles) {
    write_legacy("ancien@y.cred", kPlantedPassword);
    ASSERT_TRUE(store.set("actuel@y", kPlantedOtherPassword).ok());
    // Forty 'z' bytes: long enough to attempt, but no key opens them.
    write_file(cred_dir() / "illisible@y.cred", std::string(40, 'z'));
    // An upper-case .CRED and a .txt file show the walk matches only the lower-case .cred suffix.
    write_legacy("majuscules@y.CRED", kPlantedPassword);
    write_legacy("autre@y.txt", kPlantedPassword);
    // Snapshot every file so any unwanted rewrite shows as a byte change.
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(cred_dir())) before[e.path().filename()] = read_bytes(e.path());

    testing::internal::CaptureStderr();
    store.migrate_legacy_credentials();
    const std::string err = testing::internal::GetCapturedStderr();

    // Only the legacy file is rewritten and logged; the current, unreadable and misnamed files are
    // skipped silently.
    EXPECT_EQ(err, "[keychain] Eager-migrated ancien@y.cred to derived key\n");
    EXPECT_TRUE(decrypted_independently(cred_dir() / "ancien@y.cred") == text::hex_lower(kPlantedPassword));
    for (const auto& [name, bytes] : before)
        if (name != "ancien@y.cred") {
            EXPECT_EQ(read_bytes(cred_dir() / name), bytes) << name;
        }
    // Five files before and after: the walk neither adds nor removes any.
    EXPECT_EQ(std::distance(fs::directory_iterator(cred_dir()), fs::directory_iterator()), 5);
}

TEST(CredentialStoreMoved, AMovedFolderOpensNoFileUntilWrittenAgain) {
    TempHome home;
    const fs::path first = home.home() / "premier", second = home.home() / "second";
    {
        keychain::Store store;
        // The inner scope ends the first store before its folder is moved.
        store.init(first, settings_with_legacy());
        ASSERT_TRUE(store.set("x@y", kPlantedPassword).ok());
    }
    // Same salt and legacy key, only the path differs, yet the moved store cannot open the file:
    // the derived key depends on where the folder lives.
    fs::rename(first, second);
    keychain::Store moved;
    moved.init(second, settings_with_legacy());
    testing::internal::CaptureStderr();
    auto got = moved.get("x@y");
    // Captured only to keep the unreadable-file warning out of the output.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got.value().has_value());
    // A fresh set replaces the stale file under the new folder's key.
    ASSERT_TRUE(moved.set("x@y", kPlantedOtherPassword).ok());
    EXPECT_TRUE(moved.get("x@y").value() == std::optional<std::string>(kPlantedOtherPassword));
}

TEST_F(CredentialStore, AWriteThatFailsHalfWayKeepsThePreviousPassword) {
    ASSERT_TRUE(store.set("x@y", kPlantedPassword).ok());
    const std::string previous = read_bytes(cred_dir() / "x@y.cred");

    // A file-size limit makes the kernel refuse the write part-way, as a full disk does.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes an over-limit write fail with an error instead of ending the test
    // process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    // 40 bytes is below the new file's size (the other password, 200 dashes and 28 bytes of
    // overhead), so the write stops part-way.
    tight.rlim_cur = 40;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    auto failed = store.set("x@y", std::string(kPlantedOtherPassword) + std::string(200, '-'));
    // Limit and handler are restored before any ASSERT can return early, so later tests run with
    // normal limits.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(text::starts_with(failed.error(), "Write credential: ")) << failed.error();
    // The previous file stays byte for byte and no .tmp remains, so resolution still yields the
    // old password.
    EXPECT_EQ(read_bytes(cred_dir() / "x@y.cred"), previous);
    EXPECT_FALSE(fs::exists(cred_dir() / "x@y.cred.tmp"));
    auto resolved = keychain::resolve_password("x@y", "", store);
    ASSERT_TRUE(resolved.ok());
    EXPECT_TRUE(resolved.value() == kPlantedPassword);
}

TEST_F(CredentialStore, ResolvePasswordPrefersTheGivenOneAndNamesTheLoginWhenNoneIsStored) {
    keychain::Store uninitialised;
    // A non-empty given password, even all spaces, is returned as is without touching the store,
    // so it works uninitialised.
    EXPECT_EQ(keychain::resolve_password("x@y", "  ", uninitialised).value(), "  ");
    EXPECT_TRUE(keychain::resolve_password("x@y", kPlantedPassword, uninitialised).value() == kPlantedPassword);
    // Only an empty given password consults the store.
    EXPECT_EQ(keychain::resolve_password("x@y", "", uninitialised).error(), "Credential store not initialized");

    const std::string absent = "Mot de passe absent pour x@y — reconfigurez-le dans Préférences";
    EXPECT_EQ(keychain::resolve_password("x@y", "", store).error(), absent);
    // A stored empty password counts as absent for resolution.
    ASSERT_TRUE(store.set("x@y", "").ok());
    EXPECT_EQ(keychain::resolve_password("x@y", "", store).error(), absent);
    ASSERT_TRUE(store.set("x@y", kPlantedPassword).ok());
    EXPECT_TRUE(keychain::resolve_password("x@y", "", store).value() == kPlantedPassword);
    EXPECT_EQ(keychain::resolve_password(" x@y", "", store).error(),
              "Mot de passe absent pour  x@y — reconfigurez-le dans Préférences")
        << "the login is used as given";
}

TEST(CredentialStoreUninitialised, EveryOperationFailsButABlankHasAnswersFalse) {
    keychain::Store store;
    EXPECT_EQ(store.get("x@y").error(), "Credential store not initialized");
    EXPECT_EQ(store.set("x@y", "v").error(), "Credential store not initialized");
    EXPECT_EQ(store.remove("x@y").error(), "Credential store not initialized");
    EXPECT_EQ(store.derived_key().error(), "Credential store not initialized");
    // A blank account answers false before the store is checked, the one call that succeeds
    // uninitialised.
    EXPECT_EQ(keychain::cmd_keychain_has_blocking("  ", store).value(), false);
    EXPECT_EQ(keychain::cmd_keychain_has_blocking("x@y", store).error(), "Credential store not initialized");
    store.migrate_legacy_credentials();  // silently nothing
}

TEST_F(CredentialStore, AccountCommandsTrimTheAccountButNeverThePassword) {
    // Blankness of the trimmed account is checked first, then the password.
    EXPECT_EQ(keychain::cmd_keychain_set_blocking("   ", "", store).error(), "account requis");
    EXPECT_EQ(keychain::cmd_keychain_set_blocking(" x@y ", "", store).error(), "password vide");
    EXPECT_EQ(keychain::cmd_keychain_delete_blocking("\u00a0\u2003", store).error(), "account requis");
    const std::string padded = std::string(" ") + kPlantedPassword + " ";
    ASSERT_TRUE(keychain::cmd_keychain_set_blocking("\u2003 x@y \n", padded, store).ok());
    EXPECT_TRUE(fs::exists(cred_dir() / "x@y.cred"));
    EXPECT_TRUE(store.get("x@y").value() == std::optional<std::string>(padded));
    // has and delete trim the account too.
    EXPECT_TRUE(keychain::cmd_keychain_has_blocking(" x@y", store).value());
    ASSERT_TRUE(keychain::cmd_keychain_delete_blocking("x@y ", store).ok());
    EXPECT_FALSE(keychain::cmd_keychain_has_blocking("x@y", store).value());
}

TEST(CredentialStoreSettings, TheDeploymentFileGivesTheSaltAndTheLegacyKey) {
    TempHome home;
    const fs::path file = home.home() / "keychain.json";
    const std::string legacy_hex = text::hex_lower(kPlantedLegacyKey);

    // A missing file yields the defaults: shipped salt and no legacy key.
    auto defaults = keychain::load_settings(file);
    EXPECT_EQ(defaults.store_salt, kShippedSalt);
    EXPECT_FALSE(defaults.legacy_key.has_value());

    // The legacy key is written as 64 hex characters and decoded to 32 bytes; the salt stays
    // default when not given.
    write_file(file, R"({"legacy_key": ")" + legacy_hex + R"("})");
    auto with_key = keychain::load_settings(file);
    EXPECT_EQ(with_key.store_salt, kShippedSalt);
    ASSERT_TRUE(with_key.legacy_key.has_value());
    EXPECT_TRUE(*with_key.legacy_key == kPlantedLegacyKey);

    write_file(file, R"({"store_salt": "autre-sel-de-test"})");
    EXPECT_EQ(keychain::load_settings(file).store_salt, "autre-sel-de-test");

    // Ill-formed files are ignored as a whole, and the diagnostic never quotes them.
    const std::string refused[] = {
        R"({"legacy_key": ")" + legacy_hex.substr(2) + R"("})",
        R"({"legacy_key": ")" + std::string(64, 'g') + R"("})",
        R"({"legacy_key": 5, "store_salt": "x"})",
        R"({"store_salt": "", "legacy_key": ")" + legacy_hex + R"("})",
        std::string("{\"legacy_key\": \"") + kPlantedLegacyKey,
        R"(["Pl4nted"])",
    };
    // Refused: 62 hex digits, non-hex digits, a number for the key, an empty salt, truncated JSON
    // and a top-level array; each falls back to the full defaults even when another field was
    // valid, as with the salt "x".
    for (const auto& content : refused) {
        write_file(file, content);
        testing::internal::CaptureStderr();
        auto s = keychain::load_settings(file);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.store_salt, kShippedSalt);
        EXPECT_FALSE(s.legacy_key.has_value());
        EXPECT_TRUE(text::starts_with(err, "[keychain] réglages ")) << err;
        // The marker text appears in the refused contents, so finding it in the log would mean the
        // file was echoed.
        EXPECT_EQ(err.find("Pl4nted"), std::string::npos);
    }
}

TEST(CredentialStoreCipher, KeysOfTheWrongLengthAndShortContentAreRefused) {
    // A five-byte key fails with the key error on both the encrypting and decrypting side.
    EXPECT_TRUE(text::starts_with(keychain::encrypt_with("court", "x").error(), "AES key: "));
    EXPECT_TRUE(text::starts_with(keychain::decrypt_with("court", std::string(40, 'x')).error(), "AES key: "));
    const std::string key(32, 'k');
    // Twelve bytes are rejected as corrupted, while thirteen get as far as decryption and fail
    // there.
    EXPECT_EQ(keychain::decrypt_with(key, std::string(12, 'x')).error(), "Credential file corrupted");
    EXPECT_TRUE(text::starts_with(keychain::decrypt_with(key, std::string(13, 'x')).error(), "Decrypt: "));
    auto sealed = keychain::encrypt_with(key, "texte");
    ASSERT_TRUE(sealed.ok());
    std::string tampered = sealed.value();
    // Flipping one bit past the first 12 bytes must make decryption fail rather than return
    // altered text.
    tampered[14] ^= 1;
    EXPECT_TRUE(text::starts_with(keychain::decrypt_with(key, tampered).error(), "Decrypt: "));
    EXPECT_EQ(keychain::decrypt_with(key, sealed.value()).value(), "texte");
}

// An address typed decomposed (e + U+0301) or composed names one credential: the store keys in
// NFC, finds a file an older version wrote under the decomposed form, and moves it to the NFC
// name on first read.
TEST_F(CredentialStore, DecomposedAndComposedAddressesShareOneFile) {
    const std::string composed = "\xc3\xa9lodie.martin@ac-lyon.fr";     // é
    const std::string decomposed = "e\xcc\x81lodie.martin@ac-lyon.fr";  // e + combining acute
    // Set under the decomposed form, read under the composed one: one value, one file, named after
    // the composed form.
    ASSERT_TRUE(store.set(decomposed, kPlantedPassword).ok());
    auto back = store.get(composed);
    ASSERT_TRUE(back.ok() && back.value());
    EXPECT_TRUE(*back.value() == kPlantedPassword);
    ASSERT_EQ(std::distance(fs::directory_iterator(cred_dir()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(cred_dir() / keychain::file_name_of(composed)));

    // A file an older version wrote under the decomposed name is still found, then moved.
    fs::rename(cred_dir() / keychain::file_name_of(composed), cred_dir() / keychain::file_name_of(decomposed));
    // get under the composed form finds the file still under the decomposed name and renames it to
    // the composed one.
    back = store.get(composed);
    ASSERT_TRUE(back.ok() && back.value());
    EXPECT_TRUE(fs::exists(cred_dir() / keychain::file_name_of(composed)));
    EXPECT_FALSE(fs::exists(cred_dir() / keychain::file_name_of(decomposed)));

    // Writing under one form leaves one file; deleting under the other leaves none.
    fs::copy_file(cred_dir() / keychain::file_name_of(composed), cred_dir() / keychain::file_name_of(decomposed));
    // Writing the composed form removes the stray decomposed copy, and removing under the
    // decomposed form deletes the single remaining file.
    ASSERT_TRUE(store.set(composed, "autre").ok());
    EXPECT_FALSE(fs::exists(cred_dir() / keychain::file_name_of(decomposed)));
    ASSERT_TRUE(store.remove(decomposed).ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(cred_dir()), fs::directory_iterator()), 0);
}
