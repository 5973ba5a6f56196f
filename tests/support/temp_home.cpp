/*
 * Gives each test its own home folder and puts the environment back afterwards. ScopedEnv records
 * a variable's value before its first change and restores every recorded one on destruction;
 * TempHome makes the folder and points HOME and the XDG variables into it.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/app_config.hpp"

namespace vantrel::test_support {

namespace fs = std::filesystem;

void ScopedEnv::remember(const std::string& name) {
    // Only the value before the first change is kept: HOME=/a, set to /b, then /c, restores /a.
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    // nullopt means the variable was unset, and the destructor unsets it again.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-test-XXXXXX").string();
    // mkdtemp fills in the X's inside the string's own buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    home_ = pattern;
    env_.set("HOME", home_.string());
    env_.set("XDG_DATA_HOME", (home_ / ".local/share").string());
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.set("XDG_CACHE_HOME", (home_ / ".cache").string());
}

TempHome::~TempHome() {
    std::error_code ec;
    // Runs before `env_` is destroyed, so HOME still points here during removal; failures are
    // ignored.
    fs::remove_all(home_, ec);
}

// Only computes the path; nothing is created.
fs::path TempHome::app_data() const { return home_ / ".local/share" / config::kIdentifier; }

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // `trunc` replaces any earlier content instead of appending.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vantrel::test_support
