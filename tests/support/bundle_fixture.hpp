// Installed interface bundles for tests: a small complete build in "ui/bundles/<version>"
// of a temporary home, the state file beside it, and the reset of this process's choice.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ota/state.hpp"
#include "support/temp_home.hpp"

namespace vantrel::test_support {

inline std::filesystem::path bundle_folder(const TempHome& home, const std::string& version) {
    return home.app_data() / "ui" / "bundles" / version;
}

// index.html, one script and one style sheet, and the manifest that lists them.
inline std::filesystem::path install_bundle(const TempHome& home, const std::string& version,
                                            const std::string& manifest = "") {
    const auto dir = bundle_folder(home, version);
    write_file(dir / "index.html", "<!doctype html><title>disque " + version + "</title>");
    write_file(dir / "assets" / "app.js", "export const from = 'disque " + version + "';");
    write_file(dir / "assets" / "app.css", "body{}");
    write_file(dir / ".vite" / "manifest.json",
               manifest.empty() ? R"({"index.html":{"file":"assets/app.js","isEntry":true,"css":["assets/app.css"]}})"
                                : manifest);
    return dir;
}

inline void write_state_file(const TempHome& home, const std::string& text) {
    write_file(home.app_data() / "ui" / "state.json", text);
}

inline std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Forgets the bundle chosen by this process, as a new start would.
inline void new_process() {
    std::lock_guard guard(ota::managed().mutex);
    ota::managed().served.reset();
}

}  // namespace vantrel::test_support
