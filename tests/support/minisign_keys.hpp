// Minisign key pairs and signatures for the update tests, made by Debian's minisign in a
// temporary folder (no private key lives in the source tree). Keys and signatures are handed
// out as the updaters read them: the Base64 of the key file's and of the signature file's text.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

namespace vantrel::test_support {

class MinisignKey {
public:
    // A new key pair without a password in `dir` (created when missing).
    explicit MinisignKey(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        run({"-G", "-f", "-W", "-p", pub().string(), "-s", sec().string()});
    }

    std::filesystem::path pub() const { return dir_ / "minisign.pub"; }
    std::filesystem::path sec() const { return dir_ / "minisign.key"; }

    // The public key as the configuration holds it.
    std::string pubkey_base64() const { return text::base64_encode(read_file(pub())); }

    // The signature file's text of `file` (pre-hashed by default, the legacy format on request).
    std::string signature_text(const std::filesystem::path& file, bool legacy = false,
                               const std::string& trusted_comment = "timestamp:0\tfile:bundle.zip") const {
        const auto sig = dir_ / "last.minisig";
        std::vector<std::string> args{"-S", "-s", sec().string(), "-m", file.string(), "-x", sig.string(), "-t",
                                      trusted_comment};
        if (legacy) args.insert(args.begin() + 1, "-l");
        run(args);
        return read_file(sig);
    }
    std::string signature_base64(const std::filesystem::path& file, bool legacy = false) const {
        return text::base64_encode(signature_text(file, legacy));
    }
    // The same for bytes, written to a file of this folder first.
    std::string sign_bytes(std::string_view bytes, bool legacy = false) const {
        const auto file = dir_ / "signed.bin";
        write_file(file, std::string(bytes));
        return signature_base64(file, legacy);
    }

private:
    static void run(const std::vector<std::string>& args) {
        auto outcome = subprocess::run("minisign", args, std::chrono::seconds(30));
        if (!outcome.succeeded())
            throw std::runtime_error("minisign " + args.front() + " : " + outcome.start_error + outcome.err + outcome.out);
    }
    std::filesystem::path dir_;
};

}  // namespace vantrel::test_support
