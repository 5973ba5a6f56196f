/*
 * Resolves the user's directories from the environment and falls back to the password database for
 * the home directory. app_data_for applies the data-directory rule to values passed in, and
 * app_data feeds it the real environment. base_dir maps the scope names onto these directories and
 * onto the temporary and executable directories.
 */
#include "runtime/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config/app_config.hpp"
#include "util/text.hpp"

namespace vantrel::paths {

namespace fs = std::filesystem;

namespace {
// A variable that is unset and one set to the empty string are treated alike.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// A relative value is ignored, and home_relative under the home directory is used instead.
std::optional<fs::path> xdg_base(const char* variable, const char* home_relative) {
    if (auto v = env(variable); v && fs::path(*v).is_absolute()) return fs::path(*v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return fs::path(*home) / home_relative;
}
}  // namespace

std::optional<std::string> home_dir() {
    if (auto h = env("HOME")) return h;
    // sysconf answers -1 when it has no suggested size, and 16384 bytes is used then. A lookup
    // that finds no entry still returns 0 with found left null, so found is checked as well as the
    // return value.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

Result<fs::path> app_data_for(const std::optional<std::string>& xdg_data_home, const std::optional<std::string>& home) {
    fs::path base;
    // Example: a relative XDG_DATA_HOME "data" with home "/home/u" gives
    // /home/u/.local/share/<identifier>.
    if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute()) {
        base = *xdg_data_home;
    } else if (home && !home->empty()) {
        base = fs::path(*home) / ".local" / "share";
    } else {
        return err("app_data_dir: dossier personnel introuvable");
    }
    return base / config::kIdentifier;
}

Result<fs::path> app_data() { return app_data_for(env("XDG_DATA_HOME"), home_dir()); }

std::optional<fs::path> base_dir(std::string_view variable) {
    // $APPDATA and $APPLOCALDATA name the same directory. $RESOURCE is the folder of the running
    // executable, read from the /proc/self/exe link. Any other name gives nothing.
    if (variable == "$APPDATA" || variable == "$APPLOCALDATA") {
        auto r = app_data();
        if (!r) return std::nullopt;
        return r.value();
    }
    if (variable == "$APPCONFIG") {
        auto base = xdg_base("XDG_CONFIG_HOME", ".config");
        if (!base) return std::nullopt;
        return *base / config::kIdentifier;
    }
    if (variable == "$HOME") {
        auto h = home_dir();
        if (!h) return std::nullopt;
        return fs::path(*h);
    }
    if (variable == "$TEMP") {
        std::error_code ec;
        auto t = fs::temp_directory_path(ec);
        if (ec) return std::nullopt;
        return t;
    }
    if (variable == "$RESOURCE") {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return exe.parent_path();
    }
    return std::nullopt;
}

}  // namespace vantrel::paths
