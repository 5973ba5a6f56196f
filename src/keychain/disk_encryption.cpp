/*
 * Reports whether any block device is encrypted: probe runs lsblk listing each device's type and
 * file-system type under a timeout, status_of_listing turns that text into "on", "off" or
 * "unknown", and the registered asynchronous command hands probe with kProbeTimeout to call.work.
 */
#include "keychain/disk_encryption.hpp"

#include "util/subprocess.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::disk_encryption {

std::string status_of_listing(std::string_view listing) {
    // Matching is on whole lower-cased words: "part crypto_LUKS" gives "on", but "cryptfs" does
    // not count.
    const auto words = unicode::split_white_space(unicode::to_lower(text::sanitize_utf8(listing)));
    if (words.empty()) return "unknown";
    for (const auto& word : words)
        if (word == "crypt" || word == "crypto_luks") return "on";
    return "off";
}

std::string probe(std::chrono::milliseconds timeout) {
    auto outcome = subprocess::run("lsblk", {"-o", "TYPE,FSTYPE", "-n", "-l"}, timeout);
    if (!outcome.succeeded()) return "unknown";
    return status_of_listing(outcome.out);
}

std::string cmd_disk_encryption_status_blocking() { return probe(kProbeTimeout); }

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"cmd_disk_encryption_status", "disk_encryption", commands::Mode::Async, nullptr, {}, "\"on\" | \"off\" | \"unknown\"",
                [](CommandCall& call) -> Result<Json> { return call.work(cmd_disk_encryption_status_blocking); }},
    };
}

}  // namespace vantrel::disk_encryption
