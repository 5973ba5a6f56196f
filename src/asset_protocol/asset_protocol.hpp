// The asset protocol: local files shown directly by the interface (pupil photos, attachment
// images) under asset://localhost/<percent-encoded absolute path>, limited to the scope of the
// configuration.
#pragma once

#include <functional>

#include "http/message.hpp"

namespace vantrel::asset_protocol {

// 200 with the file, 206 with the requested part for a byte range (416 when the range lies
// outside the file), 403 outside the scope, 404 when the file does not exist.
http::Response handle(const http::Request& request);

// `handle` on the blocking pool, started on the runtime from any thread; `done` receives the
// response on a runtime thread (500 "Asset unavailable" when the work failed).
void handle_async(http::Request request, std::function<void(http::Response)> done);

// The asset URL of a local path.
std::string url_for(std::string_view absolute_path);

}  // namespace vantrel::asset_protocol
