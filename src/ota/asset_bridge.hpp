// The bridge between the interface URI scheme and the bundle server: each request is
// answered on the blocking pool under the bundle-state lock, so assets are served one at a
// time and never while a bundle is being changed.
#pragma once

#include <functional>

#include "http/message.hpp"

namespace vantrel::asset_bridge {

using Handler = std::function<http::Response(const http::Request&)>;

// Runs `handler` (the bundle server by default) under ota::STATE_OPERATION_LOCK and gives its
// response unchanged. When the pool task fails or the lock is poisoned, writes
// "[ota] service des assets interrompu : {}" on standard error and answers 500 with no
// headers and the body "Asset unavailable". Call it from a runtime task.
http::Response serve(const http::Request& request, const Handler& handler = {});

// The same, started on the runtime from any thread (the window's event loop included); `done`
// receives the response on a runtime thread.
void serve_async(http::Request request, std::function<void(http::Response)> done);

}  // namespace vantrel::asset_bridge
