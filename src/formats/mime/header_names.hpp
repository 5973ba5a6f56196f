// Header names as both MIME readers see them (the parser's and the plain header reader's).
#pragma once

#include <string>
#include <string_view>

namespace vantrel::mime {

// Header names compared ignoring ASCII case.
bool same_header_name(std::string_view a, std::string_view b);
// The parser's spelling of the header names it knows; any other name as written.
std::string known_header_name(std::string_view name);

}  // namespace vantrel::mime
