// Compiled twice: with VANTREL_TEST_PEERS for the test variants, without it for the release
// programs (where every answer is empty and no environment variable is read).
#include "config/test_peers.hpp"

#include <cctype>
#include <cstdlib>

namespace vantrel::test_peers {

#ifdef VANTREL_TEST_PEERS

namespace {

// An unset variable and an empty one both count as absent.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Compares ASCII letters without case; the cast to unsigned char keeps `tolower` defined for bytes
// above 127.
bool same_host(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The value of `key` in a "key=value,…" list (keys compared without case).
std::optional<std::string> list_entry(const std::optional<std::string>& list, std::string_view key) {
    // Entries without '=' are skipped and the first matching key wins. "a=1,b=2" with key "B"
    // gives "2", and "a=" gives an empty value.
    if (!list) return std::nullopt;
    std::string_view rest = *list;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const size_t eq = entry.find('=');
        if (eq != std::string_view::npos && same_host(entry.substr(0, eq), key)) return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
}

// Refuses empty text, trailing characters, zero, negatives and anything above `largest`.
std::optional<long> positive_number(const std::string& text, long largest) {
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || n <= 0 || n > largest) return std::nullopt;
    return n;
}

}  // namespace

bool enabled() { return true; }

std::optional<std::string> extra_ca_file() { return env("VANTREL_TEST_CA"); }

std::optional<Address> address_for(std::string_view host) {
    const auto entry = list_entry(env("VANTREL_TEST_HOSTS"), host);
    if (!entry) return std::nullopt;
    const std::string_view target = *entry;
    const size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = positive_number(std::string(target.substr(colon + 1)), 65535);
    if (!port) return std::nullopt;
    return Address{std::string(target.substr(0, colon)), static_cast<uint16_t>(*port)};
}

bool localhost_allowed() { return true; }

std::optional<std::string> updater_key() { return env("VANTREL_TEST_UPDATER_KEY"); }

std::optional<std::chrono::milliseconds> budget(std::string_view name) {
    const auto entry = list_entry(env("VANTREL_TEST_BUDGETS"), name);
    if (!entry) return std::nullopt;
    // Budgets are whole milliseconds from 1 up to one hour.
    const auto ms = positive_number(*entry, 3600 * 1000);
    if (!ms) return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

#else

// Release form: no peer, no override, and no environment variable read.
bool enabled() { return false; }
std::optional<std::string> extra_ca_file() { return std::nullopt; }
std::optional<Address> address_for(std::string_view) { return std::nullopt; }
bool localhost_allowed() { return false; }
std::optional<std::string> updater_key() { return std::nullopt; }
std::optional<std::chrono::milliseconds> budget(std::string_view) { return std::nullopt; }

#endif

}  // namespace vantrel::test_peers
