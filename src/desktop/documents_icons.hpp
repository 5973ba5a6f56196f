// Native file icons and thumbnails. The Linux desktop offers neither to the application: the
// single-file commands decline with a fixed French text and the batch answers no entry, and
// the interface falls back to its own icons.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::commands {
struct Command;
}

namespace vantrel::documents_icons {

struct IconRequest {
    std::string key;
    std::string path;
};
// An object {key, path} or an array [key, path]; anything else is an argument error.
void from_json(const nlohmann::json& j, IconRequest& r);

struct IconResult {
    std::string key;
    std::string b64;  // PNG in base64
};
void to_json(nlohmann::json& j, const IconResult& r);

inline constexpr const char* kIconsUnsupported = "icônes natives non supportées sur cette plateforme";
inline constexpr const char* kThumbnailsUnsupported = "vignettes natives non supportées sur cette plateforme";

std::vector<IconResult> documents_file_icons_blocking(std::vector<IconRequest> requests, uint32_t size);

std::vector<commands::Command> commands();

}  // namespace vantrel::documents_icons
