/*
 * Runs each asset request under the OTA state operation lock, through the supplied handler or else
 * the protocol's default, and turns a failed run into a 500.
 */
#include "app/asset_bridge.hpp"

#include <cstdio>

#include "app/blocking.hpp"
#include "ota/protocol.hpp"
#include "ota/state.hpp"

namespace vantrel::asset_bridge {

http::Response serve(const http::Request& request, const Handler& handler) {
    auto outcome = blocking::run_serialized(ota::kAssetRequestOperation, ota::STATE_OPERATION_LOCK, [&] {
        return handler ? handler(request) : ota::protocol::handle(request);
    });
    // Only a failure of the serialized run itself is logged and mapped to a 500; handler responses
    // pass through unchanged.
    if (outcome.ok()) return std::move(outcome).value();
    std::fprintf(stderr, "[ota] service des assets interrompu : %s\n", outcome.error().c_str());
    return http::Response{500, {}, "Asset unavailable"};
}

}  // namespace vantrel::asset_bridge
