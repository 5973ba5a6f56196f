/*
 * Answers interface asset requests by running the given handler, or ota::protocol::handle when
 * none is given, through blocking::run_serialized under the bundle-state lock. When that run
 * fails, the error is logged and the reply is a 500. serve_async runs serve on a spawned runtime
 * task and passes its response to `done`.
 */
#include "ota/asset_bridge.hpp"

#include <cstdio>

#include "runtime/blocking.hpp"
#include "runtime/thread_pool.hpp"
#include "ota/protocol.hpp"
#include "ota/state.hpp"

namespace vantrel::asset_bridge {

http::Response serve(const http::Request& request, const Handler& handler) {
    auto outcome = blocking::run_serialized(ota::kAssetRequestOperation, ota::STATE_OPERATION_LOCK, [&] {
        return handler ? handler(request) : ota::protocol::handle(request);
    });
    if (outcome.ok()) return std::move(outcome).value();
    std::fprintf(stderr, "[ota] service des assets interrompu : %s\n", outcome.error().c_str());
    return http::Response{500, {}, "Asset unavailable"};
}

void serve_async(http::Request request, std::function<void(http::Response)> done) {
    runtime::spawn([request = std::move(request), done = std::move(done)] { done(serve(request)); });
}

}  // namespace vantrel::asset_bridge
