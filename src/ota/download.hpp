// The interface bundle update: the manifest "/ui/latest-web.json" of the update server, the
// download of the archive it names (held in memory, at most 100 MiB), its signature checked
// before anything touches the disk, the archive unpacked into "ui/staging" (at most 300 MiB
// declared), the staged folder checked, moved into "ui/bundles/<version>" and recorded as the
// bundle on trial. The running interface is not changed: the next start serves the new bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/https_client.hpp"
#include "util/result.hpp"

namespace vantrel::ota::download {

inline constexpr uint64_t kDownloadLimit = 104'857'600;   // 100 MiB as downloaded
inline constexpr uint64_t kUnpackedLimit = 314'572'800;   // 300 MiB declared, unpacked
inline constexpr const char* kManifestPath = "/ui/latest-web.json";
inline constexpr const char* kUserAgent = "Vantrel/2.0.0 (ota)";

struct WebManifest {
    std::string version;
    bool urgent = false;
    std::string min_engine;
    std::string url;
    std::string signature;
    bool operator==(const WebManifest&) const = default;
};

struct OtaCheck {
    bool urgent = false;
    bool ready = false;
    std::optional<std::string> version;
    bool operator==(const OtaCheck&) const = default;
};
// {urgent, ready, version}, in this order.
void to_json(nlohmann::ordered_json& out, const OtaCheck& check);

// The client of the update requests: "Vantrel/2.0.0 (ota)", 60 seconds for the whole exchange,
// the environment's proxy variables unless `proxy` is given (then every request goes through
// it). Error: "proxy HTTP invalide".
Result<https_client::Options> http_client(const std::optional<std::string>& proxy);

// The manifest location: the update server's origin followed by "/ui/latest-web.json".
std::string manifest_url();

// The manifest of a response: 2xx read strictly ("manifeste illisible: {}"), 404 and 410 no
// manifest, any other status "manifeste indisponible (HTTP {})".
Result<std::optional<WebManifest>> manifest_from_response(uint16_t status, std::string_view body);

// Fetches and reads the manifest.
Result<std::optional<WebManifest>> fetch_manifest();

// The version of the installed bundle this process serves, else the engine version.
std::string current_ui_version();

// Unpacks a ZIP archive held in memory into `destination`, entry by entry.
Result<Unit> extract_into(std::string_view archive, const std::filesystem::path& destination);

// The whole check, as the command `ota_check` answers it. The network part runs on the
// calling thread; the installation on the blocking pool under ota::STATE_OPERATION_LOCK.
Result<OtaCheck> check_and_install();

// The installation of a downloaded archive (the caller holds ota::STATE_OPERATION_LOCK).
Result<OtaCheck> install_blocking(std::string_view archive, const WebManifest& manifest);

}  // namespace vantrel::ota::download
