// The credential and backup commands through the command table, on the process's store.
#include <gtest/gtest.h>

#include "bridge/commands.hpp"
#include "keychain/keychain.hpp"
#include "support/crypto_check.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using commands::Json;

namespace {

// Builds a dispatcher over the real command table on each call and runs the named command as an
// invocation would arrive; a name not in the table yields an error instead.
Result<Json> run(std::string_view name, Json args = Json::object()) {
    const commands::Dispatcher dispatcher(commands::table());
    const commands::Command* command = dispatcher.find(name);
    if (!command) return err("absent de la table");
    return commands::execute(*command, bridge::Invocation{std::string(name), std::move(args), {"main", true}});
}

// Success maps to a fixed word, so an expected error that never came shows up as a readable
// mismatch.
std::string error_of(std::string_view name, Json args = Json::object()) {
    auto r = run(name, std::move(args));
    return r.ok() ? "(succès)" : r.error();
}

}  // namespace

// One test: the process's store is set once, so the state before `init` is checked first.
TEST(CredentialCommands, TheStoreCommandsBeforeAndAfterInit) {
    // Before init, commands that need the store fail with one message, while has on a blank
    // account answers false without reaching the store.
    EXPECT_EQ(error_of("cmd_keychain_set", {{"account", "x@y"}, {"password", kPlantedPassword}}),
              "Credential store not initialized");
    EXPECT_EQ(run("cmd_keychain_has", {{"account", " "}}).value(), Json(false));
    EXPECT_EQ(error_of("cmd_backup_pin_get"), "Credential store not initialized");
    EXPECT_EQ(keychain::resolve_password("x@y", "").error(), "Credential store not initialized");

    TempHome home;
    // init creates the credentials folder under the application-data directory.
    keychain::init(home.app_data());
    EXPECT_TRUE(std::filesystem::is_directory(home.app_data() / "credentials"));

    // Argument decoding fails before the command body runs, naming the missing field.
    EXPECT_EQ(error_of("cmd_keychain_set", {{"password", "p"}}),
              "invalid args `account` for command `cmd_keychain_set`: missing field `account`");
    // The account is checked before the password, so a blank account with an empty password
    // reports the account.
    EXPECT_EQ(error_of("cmd_keychain_set", {{"account", "  "}, {"password", ""}}), "account requis");
    EXPECT_EQ(error_of("cmd_keychain_set", {{"account", "x@y"}, {"password", ""}}), "password vide");
    // The account is trimmed, so the stored key is "x@y" and the untrimmed lookups below find it.
    EXPECT_EQ(run("cmd_keychain_set", {{"account", " x@y "}, {"password", kPlantedPassword}}).value(), Json());
    EXPECT_EQ(run("cmd_keychain_has", {{"account", "x@y"}}).value(), Json(true));
    // An empty given password makes resolve_password fall back to the stored one.
    EXPECT_TRUE(keychain::resolve_password("x@y", "").value() == kPlantedPassword);
    EXPECT_EQ(run("cmd_keychain_delete", {{"account", "x@y"}}).value(), Json());
    EXPECT_EQ(run("cmd_keychain_has", {{"account", "x@y"}}).value(), Json(false));
    EXPECT_EQ(error_of("cmd_keychain_delete", {{"account", ""}}), "account requis");

    // Reading an unset PIN gives JSON null, and clearing an unset PIN still succeeds.
    EXPECT_EQ(run("cmd_backup_pin_get").value(), Json());
    EXPECT_EQ(run("cmd_backup_pin_clear").value(), Json());
    EXPECT_EQ(run("cmd_backup_pin_set", {{"pin", kPlantedPin}}).value(), Json());
    EXPECT_EQ(error_of("cmd_backup_pin_set", {{"pin", ""}}), "pin vide");
    EXPECT_TRUE(run("cmd_backup_pin_get").value() == Json(kPlantedPin));
    // The PIN lives in the same folder under a reserved key, as one more .cred file.
    EXPECT_TRUE(std::filesystem::exists(home.app_data() / "credentials" / "__vantrel_backup_pin__.cred"));
    EXPECT_EQ(run("cmd_backup_pin_clear").value(), Json());
    EXPECT_EQ(run("cmd_backup_pin_get").value(), Json());

    EXPECT_EQ(run("cmd_backup_secret_get").value(), Json());
    // An empty secret is refused with a code rather than a sentence.
    EXPECT_EQ(error_of("cmd_backup_secret_set", {{"secret", ""}}), "BACKUP_NO_SECRET");
    const std::string padded_code = std::string(" ") + kPlantedBackupCode;
    EXPECT_EQ(run("cmd_backup_secret_set", {{"secret", padded_code}}).value(), Json());
    EXPECT_TRUE(run("cmd_backup_secret_get").value() == Json(padded_code)) << "stored untrimmed";

    auto derived = run("cmd_backup_key_derive", {{"email", "x@y"}, {"secret", kPlantedBackupCode}});
    ASSERT_TRUE(derived.ok());
    // The derived key comes back as a 64-character string.
    EXPECT_EQ(derived.value().get<std::string>().size(), 64u);
}

TEST(BackupKey, MatchesAnIndependentArgon2idAndIgnoresCaseAndSurroundingSpace) {
    auto key = keychain::cmd_backup_key_derive_blocking("  Prenom.Nom@AC-X.FR ", kPlantedBackupCode);
    ASSERT_TRUE(key.ok()) << key.error();
    // The expected input is the trimmed, lower-cased address, one NUL byte, then the code; the
    // checker receives it hex-encoded together with the fixed salt text and the same cost figures.
    std::string input = "prenom.nom@ac-x.fr";
    input.push_back('\0');
    input += kPlantedBackupCode;
    EXPECT_TRUE(key.value() ==
                crypto_check({"argon2id-raw", text::hex_lower(input), "tolvane-quirex-madrono-x4", "65536", "3", "1"}));
    EXPECT_EQ(key.value().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key.value().size(), 64u);

    auto same = [&](const std::string& email, const std::string& secret) {
        return keychain::cmd_backup_key_derive_blocking(email, secret).value();
    };
    // Non-breaking and em spaces are trimmed too, and accented capitals fold to lower case, so
    // both spellings give one key.
    EXPECT_EQ(same("\u00a0ÉLÈVE.ÜNÏ@ÉCOLE.FR\u2003", kPlantedBackupCode), same("élève.ünï@école.fr", kPlantedBackupCode));
    EXPECT_NE(same("x@y", kPlantedBackupCode), same("x@y", "ABCDEFGHJKMN"));
    EXPECT_NE(same("x@y", kPlantedBackupCode), same("z@y", kPlantedBackupCode));
    // A secret of one space counts as non-empty, so the secret is not trimmed.
    EXPECT_TRUE(keychain::cmd_backup_key_derive_blocking("x@y", " ").ok());
}

TEST(BackupKey, EmptyAddressComesBeforeEmptySecret) {
    EXPECT_EQ(keychain::cmd_backup_key_derive_blocking("", "").error(), "BACKUP_NO_EMAIL");
    // An address of only Unicode spaces and a newline counts as empty.
    EXPECT_EQ(keychain::cmd_backup_key_derive_blocking(" \u2003\n", "x").error(), "BACKUP_NO_EMAIL");
    EXPECT_EQ(keychain::cmd_backup_key_derive_blocking("x@y", "").error(), "BACKUP_NO_SECRET");
}
