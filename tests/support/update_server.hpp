// The update server of the update tests: the HTTPS test server under the update host, a
// minisign key made for the test and given to the process as the updater key, and helpers to
// publish signed archives and manifests on it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/minisign_keys.hpp"
#include "support/service_peers.hpp"

namespace vantrel::test_support {

struct UpdateServer {
    UpdateServer() { peers.home.env().set("VANTREL_TEST_UPDATER_KEY", key.pubkey_base64()); }

    // A file served under `path`, and its signature (Base64 of the signature file) by `signer`.
    std::string put(const std::string& path, const std::string& bytes, const MinisignKey* signer = nullptr,
                    bool legacy = false) {
        const auto file = peers.home.home() / "www" / path.substr(1);
        write_file(file, bytes);
        return (signer ? *signer : key).signature_base64(file, legacy);
    }

    // Every request of the server whose path is `path`.
    size_t requests_of(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : peers.requests()) n += r["path"] == path;
        return n;
    }

    ServicePeers peers;
    MinisignKey key{peers.home.home() / "keys"};
    MinisignKey other_key{peers.home.home() / "other-keys"};
};

// Every file and folder under `dir`, by relative path ("/" after a folder), with the contents
// of the files: two equal snapshots are the same tree byte for byte.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rel = std::filesystem::relative(e.path(), dir).string();
        if (e.is_directory()) out[rel + "/"] = "";
        else out[rel] = read_file(e.path());
    }
    return out;
}

}  // namespace vantrel::test_support
