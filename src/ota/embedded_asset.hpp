// The lookup of the interface embedded in the executable, as the bundle server uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "embedded/embedded_assets.hpp"

namespace vantrel::ota {

struct EmbeddedAsset {
    std::string bytes;
    std::string mime;
    std::optional<std::string> csp;  // the Content-Security-Policy to send with a page
};

// The embedded file that answers a request path (see embedded::resolve_request_path: an
// unknown path is answered by "index.html"); nothing only when the table lacks "index.html".
std::optional<EmbeddedAsset> embedded_asset(std::string_view request_path,
                                            const embedded::EmbeddedAssets& table = embedded::assets());

}  // namespace vantrel::ota
