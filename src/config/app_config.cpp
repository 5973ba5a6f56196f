/*
 * Builds the compiled-in configuration and parses and orders versions. `parse_semver` removes
 * build metadata and keeps the pre-release part, which `compare` ranks by semantic-versioning
 * precedence. `build` fills every field from constants and settings: the main window, a production
 * policy, a development policy derived from it, the scopes, the updater and the icon bytes.
 * `current` builds the configuration on its first call and hands out the same instance afterwards.
 */
#include "config/app_config.hpp"

#include <charconv>

#include "config/build_settings.hpp"

extern "C" {
// The icon bytes lie between these two symbols; their size is the end address minus the start.
extern const unsigned char vantrel_window_icon_rgba[];
extern const unsigned char vantrel_window_icon_rgba_end[];
}

namespace vantrel::config {

namespace {
// Accepts "0" but refuses "01" and empty text. `from_chars` must consume every character, so "1a"
// and values beyond uint64 both fail.
std::optional<uint64_t> parse_number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Always yields at least one part: "" gives one empty part, and "a..b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return parts;
}
}  // namespace

// Example: "1.2.3-rc.1+b7" drops "+b7", keeps pre-release "rc.1", and gives core 1, 2, 3.
// "1.2.3-", "1.2.3-01", "1..3" and "1.2" all give nullopt. The '+' is cut before '-' is searched,
// so a dash inside the build metadata is ignored.
std::optional<SemVer> parse_semver(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    std::string_view pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (pre.empty()) return std::nullopt;
        for (auto id : split(pre, '.'))
            if (id.empty() || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
    auto parts = split(text, '.');
    if (parts.size() != 3) return std::nullopt;
    auto a = parse_number(parts[0]), b = parse_number(parts[1]), c = parse_number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    return SemVer{*a, *b, *c, std::string(pre)};
}

int compare(const SemVer& a, const SemVer& b) {
    auto cmp3 = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp3(a.major, b.major)) return c;
    if (int c = cmp3(a.minor, b.minor)) return c;
    if (int c = cmp3(a.patch, b.patch)) return c;
    // A version without a pre-release ranks above the same version with one: 2.0.0 > 2.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    auto pa = split(a.pre, '.'), pb = split(b.pre, '.');
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = is_numeric(pa[i]), nb = is_numeric(pb[i]);
        int c;
        if (na && nb) {
            // For digit strings without leading zeros, the longer is the larger, so "10" > "9" by
            // length, and equal lengths compare as text; no conversion can overflow.
            c = pa[i].size() != pb[i].size() ? cmp3(pa[i].size(), pb[i].size()) : pa[i].compare(pb[i]);
        } else if (na != nb) {
            // A numeric identifier ranks below an alphanumeric one.
            c = na ? -1 : 1;
        } else {
            c = pa[i].compare(pb[i]);
        }
        if (c) return c < 0 ? -1 : 1;
    }
    // All shared identifiers are equal, so the longer list wins: "rc.1" < "rc.1.2".
    return cmp3(pa.size(), pb.size());
}

// Directives are joined with "; " and each source follows after a space, for example "default-src
// 'self'; frame-src 'none'".
std::string policy_text(const Policy& policy) {
    std::string out;
    for (const auto& [name, sources] : policy) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

// Returns the first window with this label, or nullptr if none has it.
const WindowConfig* ApplicationConfiguration::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

ApplicationConfiguration build() {
    ApplicationConfiguration c;
    c.product_name = std::string(kProductName);
    c.version_text = std::string(kVersion);
    c.version = *parse_semver(kVersion);
    c.identifier = std::string(kIdentifier);
    c.package_name = std::string(kPackageName);
    c.package_description = std::string(kPackageDescription);

    WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Vantrel";
    main.width = 1280;
    main.height = 820;
    main.min_width = 960;
    main.min_height = 640;
    c.windows.push_back(main);

    const std::string asset = std::string(kAssetOrigin);
    const std::string ipc = std::string(kIpcOrigin);
    // The face-detector runtime and model are served from the bundle itself, so no remote
    // source of code is admitted; connections go only to the two services of the product.
    c.production_policy = {
        {"default-src", {"'self'"}},
        {"img-src", {"'self'", "data:", "https:", "asset:", asset}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
        {"connect-src", {"'self'", "blob:", "ipc:", ipc, settings::kWebServiceOrigin, settings::kUpdateOrigin}},
        {"font-src", {"'self'", "data:"}},
        {"frame-src", {"'none'"}},
        {"object-src", {"asset:", asset}},
        {"base-uri", {"'self'"}},
        {"form-action", {"'self'"}},
    };
    // The development policy is the production one with two directives replaced in place, so the
    // directive order stays the same. Scripts also get 'unsafe-eval', and connections may also go
    // to localhost over ws and http.
    c.development_policy = c.production_policy;
    for (auto& [name, sources] : c.development_policy) {
        if (name == "script-src") sources = {"'self'", "'unsafe-eval'", "'wasm-unsafe-eval'"};
        if (name == "connect-src")
            sources = {"'self'", "blob:", "ipc:", ipc, "ws://localhost:*", "http://localhost:*",
                       settings::kWebServiceOrigin, settings::kUpdateOrigin};
    }
    c.policy_keep_as_written = {"style-src"};
    c.asset_scope = {"$APPDATA/attachments/**", "$APPDATA/spaces/*/attachments/**", "$APPDATA/student_photos/**",
                     "$APPDATA/spaces/*/student_photos/**"};
    c.frontend_dist = "../dist";
    c.dev_url = "http://localhost:1420/";
    // The one endpoint is the update origin followed by "/latest.json".
    c.updater.endpoints = {std::string(settings::kUpdateOrigin) + "/latest.json"};
    c.updater.pubkey = settings::kUpdaterPubkey;
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.window_icon_rgba = std::span<const unsigned char>(
        vantrel_window_icon_rgba, static_cast<size_t>(vantrel_window_icon_rgba_end - vantrel_window_icon_rgba));
    return c;
}

// A function-local static is initialized once, on the first call, and that initialization is
// thread-safe.
const ApplicationConfiguration& current() {
    static const ApplicationConfiguration config = build();
    return config;
}

}  // namespace vantrel::config
