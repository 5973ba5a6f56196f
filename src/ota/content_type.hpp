// The Content-Type of a file of an interface bundle, from the extension of its name.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::ota {

// The extension is the text after the last "." of the last path component (a name that only
// begins with "." has none), compared without regard to ASCII case; unknown, empty or
// missing extensions give "application/octet-stream". No charset parameter is added.
std::string content_type_for(std::string_view path);

namespace protocol {
inline std::string mime_for(std::string_view path) { return content_type_for(path); }
}  // namespace protocol

}  // namespace vantrel::ota
