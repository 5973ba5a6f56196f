// The application's built-in configuration: identity, the one main window, the
// content-security policies, the asset-protocol scope, the updater settings and the window
// icon. Compiled in; built once at start-up and never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::config {

inline constexpr std::string_view kProductName = "Vantrel";
inline constexpr std::string_view kVersion = "2.0.0";
inline constexpr std::string_view kIdentifier = "fr.vantrel.tableaudebord";
inline constexpr std::string_view kPackageName = "vantrel";
inline constexpr std::string_view kPackageDescription = "Vantrel — Tableau de Bord École";

// The interface is served under vantrel://localhost/, local files under asset://localhost/.
inline constexpr std::string_view kUiScheme = "vantrel";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kUiOrigin = "vantrel://localhost";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release identifiers, empty when none
    bool operator==(const SemVer&) const = default;
};
std::optional<SemVer> parse_semver(std::string_view text);
// Orders two versions by the semantic-versioning precedence rules (<0, 0, >0).
int compare(const SemVer& a, const SemVer& b);

struct WindowConfig {
    std::string label;
    std::string page;  // path of the page in the interface bundle
    std::string title;
    int width = 0, height = 0;
    std::optional<int> min_width, min_height;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focus = true, drag_drop = true;
};

// A policy is an ordered list of directives, each a name and its sources.
using Directive = std::pair<std::string, std::vector<std::string>>;
using Policy = std::vector<Directive>;
std::string policy_text(const Policy& policy);

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of the minisign public-key file
};

struct ApplicationConfiguration {
    std::string product_name;
    SemVer version;
    std::string version_text;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::vector<WindowConfig> windows;
    Policy production_policy;
    Policy development_policy;
    std::vector<std::string> policy_keep_as_written;  // directives the shell must not modify
    std::vector<std::string> asset_scope;             // glob patterns over canonical paths
    std::string frontend_dist;
    std::string dev_url;
    UpdaterSettings updater;
    std::vector<std::string> bundle_icons;
    std::span<const unsigned char> window_icon_rgba;  // 32 × 32 × 4 bytes, fully opaque
    int window_icon_size = 32;

    const WindowConfig* window(std::string_view label) const;
};

// Builds the configuration (no input or output).
ApplicationConfiguration build();

// The configuration of this process, built on first use.
const ApplicationConfiguration& current();

}  // namespace vantrel::config
