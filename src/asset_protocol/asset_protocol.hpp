// The asset protocol: local files shown directly by the interface (pupil photos, attachment
// images) under asset://localhost/<percent-encoded absolute path>, limited to the scope of the
// configuration.
#pragma once

#include "http/message.hpp"

namespace vantrel::asset_protocol {

// 200 with the file, 206 with the requested part for a byte range (416 when the range lies
// outside the file), 403 outside the scope, 404 when the file does not exist.
http::Response handle(const http::Request& request);

// The asset URL of a local path.
std::string url_for(std::string_view absolute_path);

}  // namespace vantrel::asset_protocol
