#pragma once

#include <string>
#include <string_view>

namespace vantrel::ota {

// The Content-Type of a bundle file, from its extension (compared without case).
std::string content_type_for(std::string_view path);

}  // namespace vantrel::ota
