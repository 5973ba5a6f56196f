/*
 * Builds a page's policy text from a copy of the configured policy. Unless script-src is listed as
 * kept as written, each nonce placeholder in the HTML is replaced in place by a fresh random
 * number. Those nonces and the bundle's script hashes are then appended to script-src, which is
 * created when absent and given 'self' when it lacks it.
 */
#include "ota/csp.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vantrel::ota {

namespace {
std::string random_nonce() {
    uint64_t n = 0;
    // Eight random bytes from OpenSSL, shown as a decimal number; if they cannot be drawn, an
    // exception is thrown and no nonce is produced.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) throw std::runtime_error("aléa indisponible");
    return std::to_string(n);
}
}  // namespace

std::string page_policy(const config::Policy& policy, const std::vector<std::string>& keep_as_written, std::string& html,
                        const std::vector<embedded::CspHash>& hashes) {
    config::Policy out = policy;
    const bool script_modifiable =
        std::find(keep_as_written.begin(), keep_as_written.end(), "script-src") == keep_as_written.end();
    // A kept script-src also leaves every placeholder in the HTML as it is.
    if (!script_modifiable) return config::policy_text(out);

    std::vector<std::string> nonces;
    for (size_t at = html.find(kNoncePlaceholder); at != std::string::npos; at = html.find(kNoncePlaceholder, at)) {
        std::string nonce = random_nonce();
        html.replace(at, kNoncePlaceholder.size(), nonce);
        // Moving past the inserted nonce keeps the next search from rescanning text already
        // replaced.
        at += nonce.size();
        nonces.push_back("'nonce-" + nonce + "'");
    }
    // With no nonces and no hashes, the policy text is the configured one and no script-src is
    // added.
    if (nonces.empty() && hashes.empty()) return config::policy_text(out);

    auto it = std::find_if(out.begin(), out.end(), [](const auto& d) { return d.first == "script-src"; });
    if (it == out.end()) it = out.insert(out.end(), {"script-src", {}});
    auto& sources = it->second;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
    sources.insert(sources.end(), nonces.begin(), nonces.end());
    for (const auto& h : hashes)
        if (h.kind == embedded::CspHash::Kind::Script) sources.push_back(h.source);
    return config::policy_text(out);
}

}  // namespace vantrel::ota
