/*
 * Checks the PIN hashing wrappers against fixed argon2id settings and against an outside checker,
 * crypto_check, which takes the PIN as lowercase hex. Hashing must give a salted PHC string.
 * Verification must accept these strings and hashes made elsewhere with other variants and costs.
 * It must answer false for costs over the ceiling and for malformed or altered strings.
 */
#include "keychain/pin_crypto.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/crypto_check.hpp"
#include "support/planted_secrets.hpp"
#include "util/text.hpp"

using namespace vantrel;
using namespace vantrel::test_support;

TEST(PinCrypto, HashesAreSaltedPhcStringsThatAnIndependentVerifierAccepts) {
    auto a = pin_crypto::pin_hash_blocking(kPlantedPin);
    auto b = pin_crypto::pin_hash_blocking(kPlantedPin);
    ASSERT_TRUE(a.ok() && b.ok());
    // The pattern fixes the cost fields exactly. It also fixes the lengths: 22 unpadded base64
    // characters carry the 16 salt bytes, and 43 carry the 32 output bytes.
    const std::regex form(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
    EXPECT_TRUE(std::regex_match(a.value(), form)) << a.value();
    // The same PIN hashed twice gives different strings, so each call draws a new salt.
    EXPECT_NE(a.value(), b.value());
    EXPECT_TRUE(pin_crypto::pin_verify_blocking(kPlantedPin, a.value()));
    EXPECT_TRUE(pin_crypto::pin_verify_blocking(kPlantedPin, b.value()));
    EXPECT_FALSE(pin_crypto::pin_verify_blocking("7390", a.value()));
    // The outside checker must reach the same answers, so the string has to be PHC text that
    // another implementation parses.
    EXPECT_EQ(crypto_check({"phc-verify", a.value(), text::hex_lower(kPlantedPin)}), "true");
    EXPECT_EQ(crypto_check({"phc-verify", a.value(), text::hex_lower("7390")}), "false");

    // The empty PIN is hashed and verified like any other, not refused.
    auto empty = pin_crypto::pin_hash_blocking("");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(pin_crypto::pin_verify_blocking("", empty.value()));
}

TEST(PinCrypto, HashesOfOtherVariantsAndCostsStillVerify) {
    const std::vector<std::vector<std::string>> made_elsewhere = {
        {"id", "19456", "2"}, {"i", "8192", "3"}, {"d", "4096", "1"}, {"id", "65536", "1"}};
    for (const auto& p : made_elsewhere) {
        // The outside tool makes each hash from the row's variant letter, memory in KiB and pass
        // count.
        const std::string hash = crypto_check({"phc-hash", text::hex_lower(kPlantedPin), p[0], p[1], p[2]});
        EXPECT_TRUE(pin_crypto::pin_verify_blocking(kPlantedPin, hash)) << hash;
        EXPECT_FALSE(pin_crypto::pin_verify_blocking("0000", hash)) << hash;
    }
}

// A stored hash cannot make a check cost minutes or gigabytes: beyond the ceiling it is refused
// before any work (without the ceiling these cases took minutes or 4 GB).
TEST(PinCrypto, HashesAskingForMoreThanTheCeilingAnswerFalseUnverified) {
    const std::string good = pin_crypto::pin_hash_blocking(kPlantedPin).value();
    // Keeps everything from the '$' after "p=1", so each forged string below differs from a good
    // hash only in its cost field.
    const std::string tail = good.substr(good.find("$", good.find("p=1")));  // "$salt$hash"
    // The rows ask for 10000 passes, 4194304 KiB (4 GiB) of memory, 64 lanes, no lane field at
    // all, and a memory value beyond 32 bits.
    for (const char* cost : {"m=19456,t=10000,p=1", "m=4194304,t=2,p=1", "m=19456,t=2,p=64", "m=19456,t=2",
                             "m=99999999999,t=2,p=1"})
        EXPECT_FALSE(pin_crypto::pin_verify_blocking(kPlantedPin, "$argon2id$v=19$" + std::string(cost) + tail)) << cost;
    // At the ceiling a hash made elsewhere still verifies.
    const std::string at_ceiling = crypto_check({"phc-hash", text::hex_lower(kPlantedPin), "id", "8", "16"});
    // With one lane, 8 KiB is the least memory Argon2 allows, so this row tests the pass count at
    // its limit.
    EXPECT_TRUE(pin_crypto::pin_verify_blocking(kPlantedPin, at_ceiling)) << at_ceiling;
}

TEST(PinCrypto, MalformedOrTamperedHashesAnswerFalse) {
    const std::string good = pin_crypto::pin_hash_blocking(kPlantedPin).value();
    std::string tampered = good;
    // The replacement letter is chosen so the character always changes, even when it was already
    // 'A'.
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    std::string tampered_salt = good;
    // The second '$' from the end opens the salt field, so one past it is the salt's first
    // character.
    const size_t salt_at = good.rfind('$', good.rfind('$') - 1) + 1;
    tampered_salt[salt_at] = tampered_salt[salt_at] == 'A' ? 'B' : 'A';
    // Drops the last '$' and the output after it, leaving a string that stops after the salt.
    const std::string no_output = good.substr(0, good.rfind('$'));
    // The cases cover a changed output, a changed salt, empty text, plain words, a missing output,
    // empty salt and output, another scheme, an unknown variant, and a good hash with a trailing
    // newline.
    const std::string cases[] = {
        tampered,
        tampered_salt,
        "",
        "pas une empreinte",
        no_output,
        "$argon2id$v=19$m=19456,t=2,p=1$$",
        "$scrypt$ln=16,r=8,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
        "$argon2x" + good.substr(9),
        good + "\n",
    };
    for (const auto& hash : cases) EXPECT_FALSE(pin_crypto::pin_verify_blocking(kPlantedPin, hash)) << hash;
}
