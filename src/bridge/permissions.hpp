// What the interface may do through the desktop plug-ins: the capability of window "main"
// and the global scopes of the file-system and opener plug-ins. The program's own commands
// are outside this model.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vantrel::permissions {

// Who invoked a command: the window's label and whether the page is one the application
// itself serves (its own URI scheme).
struct Caller {
    std::string window_label;
    bool local_origin = false;
};

// Every plug-in command granted to window "main", as "plugin:NAME|COMMAND".
const std::vector<std::string>& allowed_commands();

// Ok when a grant applies; otherwise "Command {} not allowed by ACL".
Result<Unit> check_command(std::string_view full_name, const Caller& caller);

struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};
// The global scope of a plug-in ("fs" with path patterns, "opener" with URL patterns).
const Scope& global_scope(std::string_view plugin);

// A file path is allowed when its canonical form matches an allow entry and no deny entry.
bool path_allowed(const std::filesystem::path& path);
// A URL is allowed for the opener when it matches an allow entry and no deny entry.
bool url_allowed(std::string_view url);

// The path made absolute, with ".", ".." and symbolic links of its existing part resolved.
std::filesystem::path canonical_for_scope(const std::filesystem::path& path);
// A scope pattern with its base-directory variable replaced; empty when that is unknown.
std::string expand_pattern(std::string_view pattern);

}  // namespace vantrel::permissions
