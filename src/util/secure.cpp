/*
 * Wraps the operating system's random source and OpenSSL's cleansing for handling secrets.
 */
#include "util/secure.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

namespace vantrel::secure {

Result<std::string> random_bytes(size_t n) {
    std::string out(n, '\0');
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped;
    // interrupted calls are retried.
    while (filled < n) {
        ssize_t got = getrandom(out.data() + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return err(std::strerror(errno));
        }
        filled += static_cast<size_t>(got);
    }
    return out;
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace vantrel::secure
