// Credential files: their names, their AES-256-GCM content and their owner-only replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "keychain/keychain.hpp"
#include "util/secure.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::keychain {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest queued OpenSSL error and empties the rest of the queue, so a later failure
// never reports a stale entry; with nothing queued the fallback text is returned.
std::string openssl_error(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Sets up an AES-256-GCM context with a 12-byte nonce length but no key or nonce yet; encrypt_with
// and decrypt_with supply those in a second init call on the same context. A key that is not 32
// bytes is refused before OpenSSL is touched: a 16-byte key gives "AES key: invalid key length 16
// (32 expected)".
Result<CipherCtx> cipher_for(std::string_view key, bool encrypt) {
    if (key.size() != kKeyBytes)
        return err(text::fill("AES key: {}", {text::fill("invalid key length {} (32 expected)", {std::to_string(key.size())})}));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const char* prefix = encrypt ? "Encrypt: {}" : "Decrypt: {}";
    if (!ctx) return err(text::fill(prefix, {openssl_error("cipher unavailable")}));
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1)
        return err(text::fill(prefix, {openssl_error("cipher set-up failed")}));
    return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string system_error(int code) { return std::strerror(code); }

}  // namespace

std::string file_name_of(std::string_view key) {
    std::string name;
    unicode::for_each_char(key, [&](char32_t c, std::string_view raw) {
        if (c == '-' || c == '_' || c == '.' || c == '@' || unicode::is_alphanumeric(c))
            name.append(raw);
        else
            name.push_back('_');
    });
    return name + ".cred";
}

Result<std::string> encrypt_with(std::string_view key, std::string_view plaintext) {
    auto ctx = cipher_for(key, true);
    if (!ctx) return Error{ctx.error()};
    auto nonce = secure::random_bytes(kNonceBytes);
    if (!nonce) return err(text::fill("Encrypt: {}", {nonce.error()}));
    // GCM adds no padding, so the output is the nonce, a ciphertext of the plaintext's length,
    // then the 16-byte tag: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes.
    std::string out = nonce.value();
    out.resize(kNonceBytes + plaintext.size() + kTagBytes);
    int len = 0, tail = 0;
    auto* c = ctx.value().get();
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, bytes(key), bytes(nonce.value())) != 1 ||
        EVP_EncryptUpdate(c, bytes(out) + kNonceBytes, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(c, bytes(out) + kNonceBytes + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), bytes(out) + kNonceBytes + plaintext.size()) != 1)
        return err(text::fill("Encrypt: {}", {openssl_error("encryption failed")}));
    return out;
}

Result<std::string> decrypt_with(std::string_view key, std::string_view content) {
    // Content under 13 bytes is reported as corruption before the key is checked; 13 to 27 bytes
    // cannot hold both nonce and tag and fail as authentication below.
    if (content.size() < kNonceBytes + 1) return err("Credential file corrupted");
    auto ctx = cipher_for(key, false);
    if (!ctx) return Error{ctx.error()};
    if (content.size() < kNonceBytes + kTagBytes) return err("Decrypt: authentication failed");
    const auto nonce = content.substr(0, kNonceBytes);
    // Example: 40 bytes split into the nonce at 0–11, a 12-byte body at 12–23 and the tag at
    // 24–39.
    const auto body = content.substr(kNonceBytes, content.size() - kNonceBytes - kTagBytes);
    std::string tag(content.substr(content.size() - kTagBytes));
    std::string plain(body.size(), '\0');
    int len = 0, tail = 0;
    auto* c = ctx.value().get();
    // The expected tag is set before Final, which compares it and fails on any mismatch; until
    // then plain holds unauthenticated bytes, hence the wipe on failure.
    bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
              EVP_DecryptUpdate(c, bytes(plain), &len, bytes(body), static_cast<int>(body.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c, bytes(plain) + len, &tail) == 1;
    // Clears what a failed check queued, since the error text here is fixed and the queue would
    // otherwise surface in a later openssl_error.
    ERR_clear_error();
    if (!ok) {
        secure::wipe(plain);
        return err("Decrypt: authentication failed");
    }
    return plain;
}

Result<Unit> write_private(const fs::path& path, std::string_view content) {
    auto fail = [](int code) { return err(text::fill("Write credential: {}", {system_error(code)})); };
    // The sibling sits in the same folder, so the rename below stays within one file system and
    // replaces the file in one step.
    const fs::path tmp = fs::path(path.native() + ".tmp");
    // O_NOFOLLOW refuses a symbolic link at the temporary name and O_TRUNC drops a leftover's
    // content; the 0600 mode applies only when the file is created.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errno);
    auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(code);
    };
    (void)::fchmod(fd, 0600);  // narrows a leftover sibling that had wider bits
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        written += static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename, so after a crash the name holds either the old
    // file or the complete new one.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(tmp.c_str());
        return fail(code);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(tmp.c_str());
        return fail(code);
    }
    // Make the rename itself durable; the new file is already in place whatever happens here.
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return Unit{};
}

}  // namespace vantrel::keychain
