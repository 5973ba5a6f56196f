// A temporary home folder for one test: HOME and the XDG folders point into it while the
// object lives, and it is removed afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vantrel::test_support {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& home() const { return home_; }
    // The application-data directory inside this home.
    std::filesystem::path app_data() const;
    ScopedEnv& env() { return env_; }

private:
    std::filesystem::path home_;
    ScopedEnv env_;
};

// Writes `content` into `path`, creating the parents.
void write_file(const std::filesystem::path& path, const std::string& content);

// The whole content of `path` (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace vantrel::test_support
