// The handler of the interface URI scheme: answers each request from the bundle of this run.
#pragma once

#include "http/message.hpp"

namespace vantrel::ota::protocol {

// Always answers a response: the file with its Content-Type (and, for an HTML page, its
// Content-Security-Policy), or 404 when not even "index.html" exists. Runs on the blocking
// pool under STATE_OPERATION_LOCK (the caller holds it).
http::Response handle(const http::Request& request);

}  // namespace vantrel::ota::protocol
