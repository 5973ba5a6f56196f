// Glob patterns of the permission scopes and the asset-protocol scope.
#pragma once

#include <string_view>

namespace vantrel::glob {

// Path patterns: "*" and "?" stay within one path component; a "**" component stands for
// any depth of folders, none included ("a/**" matches "a", "a/b" and "a/b/c").
bool match_path(std::string_view pattern, std::string_view path);

// Text patterns (URLs): "*" matches any run of characters, "?" one character.
bool match_text(std::string_view pattern, std::string_view text);

}  // namespace vantrel::glob
