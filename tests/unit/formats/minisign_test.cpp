// The minisign reader against signatures made by Debian's minisign: both algorithms pass, and
// every change to the signed bytes, the key, the trusted comment or the texts' form is refused.
#include <gtest/gtest.h>

#include "formats/minisign.hpp"
#include "ota/verify.hpp"
#include "support/minisign_keys.hpp"

using namespace vantrel;
using namespace vantrel::test_support;

namespace {

// Replaces the `n`-th line (0-based) of a file's text.
std::string with_line(const std::string& text, size_t n, const std::string& line) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.at(n) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string line_of(const std::string& text, size_t n) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

struct Keys {
    TempHome home;
    MinisignKey key{home.home() / "a"};
    MinisignKey other{home.home() / "b"};
    std::filesystem::path file = home.home() / "bundle.zip";
    Keys() { write_file(file, std::string("PK\x03\x04 contenu signé \x00\xff", 22)); }
};

}  // namespace

TEST(Minisign, SignaturesOfBothAlgorithmsVerify) {
    Keys k;
    const std::string message = read_file(k.file);
    auto key = minisign::read_public_key(read_file(k.key.pub()));
    ASSERT_TRUE(key.ok()) << key.error();
    for (bool legacy : {false, true}) {
        auto sig = minisign::read_signature(k.key.signature_text(k.file, legacy));
        ASSERT_TRUE(sig.ok()) << sig.error();
        EXPECT_EQ(sig.value().algorithm, legacy ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
        EXPECT_EQ(sig.value().trusted_comment, "timestamp:0\tfile:bundle.zip");
        auto checked = minisign::verify(key.value(), sig.value(), message);
        EXPECT_TRUE(checked.ok()) << checked.error();
        // The same through the updaters' entry point, texts in Base64.
        EXPECT_TRUE(ota::verify::verify(message, k.key.signature_base64(k.file, legacy), k.key.pubkey_base64()).ok());
    }
    // The key id, as minisign prints it in the key file's comment.
    EXPECT_NE(read_file(k.key.pub()).find(minisign::key_id_text(key.value().key_id)), std::string::npos);
}

// minisign prints the id as a 64-bit number without leading zeros: about one key in sixteen
// has fewer than 16 digits in its file.
TEST(Minisign, KeyIdsPrintWithoutLeadingZeros) {
    const struct {
        minisign::KeyId id;
        const char* text;
    } cases[] = {
        {{0x16, 0xE1, 0xC3, 0x09, 0x47, 0xAA, 0x14, 0xFE}, "FE14AA4709C3E116"},
        {{0x16, 0xE1, 0xC3, 0x09, 0x47, 0xAA, 0x14, 0x0E}, "E14AA4709C3E116"},
        {{0x16, 0xE1, 0xC3, 0x09, 0x47, 0xAA, 0x00, 0x00}, "AA4709C3E116"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(minisign::key_id_text(c.id), c.text);
}

TEST(Minisign, ChangedBytesOtherKeysAndForgedCommentsAreRefused) {
    Keys k;
    const std::string message = read_file(k.file);
    const std::string pub = k.key.pubkey_base64();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string sig_text = k.key.signature_text(k.file, legacy);
        std::string changed = message;
        changed[5] ^= 1;
        auto r = ota::verify::verify(changed, text::base64_encode(sig_text), pub);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "signature invalide: la signature ne correspond pas au contenu");
        // A longer message (one byte appended) is another message.
        EXPECT_FALSE(ota::verify::verify(message + "x", text::base64_encode(sig_text), pub).ok());

        // Signed by another key: the key ids differ.
        r = ota::verify::verify(message, k.other.signature_base64(k.file, legacy), pub);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("signature invalide: signée par la clé ", 0), 0u) << r.error();

        // Another key's signature carrying our key id: the signature itself fails.
        const std::string own_record = *text::base64_decode(line_of(sig_text, 1));
        std::string foreign = *text::base64_decode(line_of(k.other.signature_text(k.file, legacy), 1));
        foreign.replace(2, 8, own_record.substr(2, 8));
        r = ota::verify::verify(message, text::base64_encode(with_line(sig_text, 1, text::base64_encode(foreign))), pub);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "signature invalide: la signature ne correspond pas au contenu");

        // The trusted comment is bound by the global signature.
        r = ota::verify::verify(message, text::base64_encode(with_line(sig_text, 2, "trusted comment: timestamp:1")), pub);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "signature invalide: la signature globale ne correspond pas au commentaire de confiance");
    }
}

TEST(Minisign, TextsOutOfFormAreRefusedWithTheirStep) {
    Keys k;
    const std::string message = read_file(k.file);
    const std::string pub_text = read_file(k.key.pub());
    const std::string sig_text = k.key.signature_text(k.file);
    const std::string pub = text::base64_encode(pub_text);
    const std::string sig = text::base64_encode(sig_text);
    std::string bad_alg = *text::base64_decode(line_of(sig_text, 1));
    bad_alg[1] = 'X';
    std::string bad_key_alg = *text::base64_decode(line_of(pub_text, 1));
    bad_key_alg[0] = 'X';
    const std::string global = line_of(sig_text, 3);
    struct Case {
        const char* what;
        std::string signature, pubkey, error_prefix;
    } cases[] = {
        {"key not base64", sig, pub + "!", "clé publique: base64 invalide: "},
        {"key without padding", sig, pub.substr(0, pub.find('=')), "clé publique: base64 invalide: "},
        {"key not UTF-8", sig, text::base64_encode("\xff\xfe"), "clé publique: contenu non UTF-8: "},
        {"key with one line", sig, text::base64_encode(line_of(pub_text, 0) + "\n"), "clé publique illisible: "},
        {"key comment", sig, text::base64_encode(with_line(pub_text, 0, "comment: x")), "clé publique illisible: "},
        {"key algorithm", sig, text::base64_encode(with_line(pub_text, 1, text::base64_encode(bad_key_alg))),
         "clé publique illisible: algorithme de clé inconnu"},
        {"signature not base64", "%%%%", pub, "signature: base64 invalide: "},
        {"signature short", text::base64_encode(with_line(sig_text, 1, text::base64_encode("EDabc"))), pub,
         "signature illisible: signature : 5 octets au lieu de 74"},
        {"signature algorithm", text::base64_encode(with_line(sig_text, 1, text::base64_encode(bad_alg))), pub,
         "signature illisible: algorithme de signature inconnu"},
        {"trusted prefix", text::base64_encode(with_line(sig_text, 2, "comment: x")), pub, "signature illisible: "},
        {"extra line", text::base64_encode(sig_text + "encore\n"), pub, "signature illisible: contenu inattendu"},
        // One text per byte string: the bits after the last byte must be zero.
        {"global trailing bits", text::base64_encode(with_line(sig_text, 3, global.substr(0, global.size() - 3) + "B==")),
         pub, "signature illisible: signature globale : base64 invalide (bits de remplissage non nuls"},
        {"global short", text::base64_encode(with_line(sig_text, 3, "AAAA")), pub,
         "signature illisible: signature globale : 3 octets au lieu de 64"},
    };
    for (const auto& c : cases) {
        auto r = ota::verify::verify(message, c.signature, c.pubkey);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.what << ": " << r.error();
    }
    // White space around the Base64 texts and CRLF line ends are accepted.
    std::string crlf;
    for (char ch : sig_text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_TRUE(ota::verify::verify(message, "  " + text::base64_encode(crlf) + "\n", " " + pub + "\t").ok());
}

TEST(Minisign, TheUpdaterKeyComesFromTheTestVariableElseTheBuild) {
    TempHome home;
    home.env().unset("VANTREL_TEST_UPDATER_KEY");
    auto built = ota::verify::updater_pubkey();
    ASSERT_TRUE(built.ok());
    auto key_text = ota::verify::base64_to_string(built.value());
    ASSERT_TRUE(key_text.ok()) << key_text.error();
    EXPECT_TRUE(minisign::read_public_key(key_text.value()).ok());
    home.env().set("VANTREL_TEST_UPDATER_KEY", "Y2zDqQ==");
    EXPECT_EQ(ota::verify::updater_pubkey().value(), "Y2zDqQ==");
}
