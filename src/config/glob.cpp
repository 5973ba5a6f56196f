/*
 * Matches glob patterns against paths and URLs. `match_path` splits both the pattern and the path
 * on '/' and matches the component lists recursively. A "**" component tries every number of
 * components, and every other component goes through `match_segment`, where wildcards do not cross
 * '/'. `match_text` runs `match_segment` on the whole text, letting wildcards cross '/'.
 */
#include "config/glob.hpp"

#include <vector>

namespace vantrel::glob {

namespace {

bool match_segment(std::string_view p, std::string_view s, bool cross_slash) {
    // Iterative wildcard matching with backtracking on the last "*".
    size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        // '*' is excluded here so that a literal '*' in the text is not taken as a plain character
        // match.
        if (pi < p.size() && (p[pi] == '?' ? (cross_slash || s[si] != '/') : p[pi] == s[si]) && p[pi] != '*') {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string_view::npos && (cross_slash || s[mark] != '/')) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// "a/" gives "a", "", and a leading '/' gives an empty first component, so "/x" never matches "x".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool match_components(const std::vector<std::string_view>& p, size_t pi, const std::vector<std::string_view>& s,
                      size_t si) {
    if (pi == p.size()) return si == s.size();
    if (p[pi] == "**") {
        for (size_t k = si; k <= s.size(); ++k)
            if (match_components(p, pi + 1, s, k)) return true;
        return false;
    }
    if (si == s.size()) return false;
    return match_segment(p[pi], s[si], false) && match_components(p, pi + 1, s, si + 1);
}

}  // namespace

bool match_path(std::string_view pattern, std::string_view path) {
    return match_components(components(pattern), 0, components(path), 0);
}

bool match_text(std::string_view pattern, std::string_view text) { return match_segment(pattern, text, true); }

}  // namespace vantrel::glob
