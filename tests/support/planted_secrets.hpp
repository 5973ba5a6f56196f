// Secret values the credential tests plant. tests/support/no_planted_secret.sh runs those
// tests and fails when any of them shows up in their output; keep the two lists in step.
#pragma once

namespace vantrel::test_support {

inline constexpr const char* kPlantedPassword = "Pl4nted-mot-de-passe-été!";
inline constexpr const char* kPlantedOtherPassword = "Pl4nted-autre mot de passe";
inline constexpr const char* kPlantedBackupCode = "ABCD-EFGH-JKMN";
inline constexpr const char* kPlantedPin = "7391";
// A mail password with what quoting must get right: a double quote, a backslash, a blank, "é".
inline constexpr const char* kPlantedMailPassword = "Pl4nted \"mail\" \\ passé";
// A database password holding the characters an address must percent-encode.
inline constexpr const char* kPlantedDatabasePassword = "Pl4nted@db/pass:word";
inline constexpr const char* kPlantedLegacyKey = "Pl4nted-legacy-key-32-bytes-long";  // 32 ASCII bytes

}  // namespace vantrel::test_support
