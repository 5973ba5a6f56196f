/*
 * Locates installed interface bundle folders and checks whether one holds a complete build. A
 * version is checked as a single folder name before it becomes a path under the application-data
 * directory. Relative asset names are checked part by part before they are joined to a bundle
 * folder. bundle_is_usable reads the build manifest and requires its "index.html" entry to be
 * flagged as an entry point. It then walks every entry: the file, style sheets and assets must be
 * regular files in the folder, and the imports must name other keys of the manifest.
 */
#include "ota/bundle.hpp"

#include <nlohmann/json.hpp>

#include "runtime/paths.hpp"
#include "ota/bundle_files.hpp"
#include "util/text.hpp"
#include "util/strict_json.hpp"

namespace vantrel::ota {

namespace fs = std::filesystem;

Result<fs::path> bundle_dir(std::string_view version) {
    auto data = paths::app_data();
    if (!data) return Error{data.error()};
    // Refuses names that would climb out of or split the bundles folder, such as ".." or "a/b", as
    // well as names with a NUL byte; "v1.2" passes.
    if (version.empty() || version == "." || version == ".." || version.find('/') != std::string_view::npos ||
        version.find('\0') != std::string_view::npos)
        return err(text::fill("version de bundle inutilisable comme nom de dossier : {}", {text::quoted_literal(version)}));
    return data.value() / "ui" / "bundles" / std::string(version);
}

void remove_bundle(std::string_view version) {
    auto dir = bundle_dir(version);
    // An unusable version or an unresolvable data directory removes nothing, and errors from the
    // removal are dropped into `ignored`.
    if (!dir) return;
    std::error_code ignored;
    fs::remove_all(dir.value(), ignored);
}

bool is_plain_relative(std::string_view relative, bool allow_current) {
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
    // Splits the text on '/' and checks each part: "a/../b" fails on its middle part, and "a/./b"
    // fails unless allow_current is set.
    while (!relative.empty()) {
        const size_t slash = relative.find('/');
        const std::string_view part = relative.substr(0, slash);
        if (part == ".." || (part == "." && !allow_current)) return false;
        relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    }
    return true;
}

bool bundle_asset_exists(const fs::path& dir, std::string_view relative) {
    if (!is_plain_relative(relative, false)) return false;
    return bundle_files::is_regular_file(dir / std::string(relative));
}

namespace {
using Json = nlohmann::json;

// Every element of an optional array field is a text accepted by `ok`.
template <class Ok>
bool each_text(const Json& entry, const char* field, Ok ok) {
    auto it = entry.find(field);
    // A missing field passes; a field that is present but not an array fails.
    if (it == entry.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& element : *it)
        if (!element.is_string() || !ok(element.get<std::string>())) return false;
    return true;
}
}  // namespace

bool bundle_is_usable(const fs::path& dir) {
    if (!bundle_files::is_regular_file(dir / "index.html")) return false;
    std::error_code error;
    auto text = bundle_files::read_whole(dir / ".vite" / "manifest.json", error);
    if (!text) return false;
    const auto parsed = strict_json::parse_bounded(*text);
    if (!parsed || !parsed.value().is_object()) return false;
    const Json& manifest = parsed.value();
    auto index = manifest.find("index.html");
    if (index == manifest.end() || !index->is_object()) return false;
    auto is_entry = index->find("isEntry");
    // The value must equal JSON true, so a string "true" fails.
    if (is_entry == index->end() || *is_entry != Json(true)) return false;

    auto asset = [&](const std::string& relative) { return bundle_asset_exists(dir, relative); };
    // Imports are checked as manifest keys, not as files in the folder.
    auto key = [&](const std::string& name) { return manifest.contains(name); };
    // The first entry that fails ends the check; an entry with no string "file" fails.
    for (const auto& [name, entry] : manifest.items()) {
        if (!entry.is_object()) return false;
        auto file = entry.find("file");
        if (file == entry.end() || !file->is_string() || !asset(file->get<std::string>())) return false;
        if (!each_text(entry, "css", asset) || !each_text(entry, "assets", asset) || !each_text(entry, "imports", key) ||
            !each_text(entry, "dynamicImports", key))
            return false;
    }
    return true;
}

}  // namespace vantrel::ota
