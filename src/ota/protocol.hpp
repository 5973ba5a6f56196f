// The handler of the interface URI scheme: answers each request from the installed bundle
// chosen for this process, file by file falling back to the embedded interface, and records
// every failed load as an asset incident.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "embedded/embedded_assets.hpp"
#include "http/message.hpp"
#include "ota/content_type.hpp"
#include "ota/state.hpp"

namespace vantrel::ota::protocol {

// Always answers: the file (200, with "Access-Control-Allow-Origin", "Content-Type" and, for
// a page, "Content-Security-Policy"), or 404 "asset introuvable" when not even the embedded
// "index.html" exists. The caller holds STATE_OPERATION_LOCK (see asset_bridge); this
// function never takes it.
http::Response handle(const http::Request& request);
http::Response handle(const http::Request& request, const embedded::EmbeddedAssets& table);

// The constant "not found" answer.
http::Response not_found(std::string_view origin);

// The request path as the server looks it up: cut before "?" or "#", the part after the page
// origin (or the URI's path), then percent-decoded.
std::string decoded_path(std::string_view uri);

// "{scheme}://{authority}" of the URI, or "null" when it lacks either.
std::string origin_of(std::string_view uri);

// The boot choice as the server applies it: a disk bundle is given up for the embedded
// interface when the configured content-security policy uses nonces.
ServedBundle choose_for_process(std::string_view configured_csp);

}  // namespace vantrel::ota::protocol
