// Commands from the page and events to it. The page posts {cmd, args} to the script message
// handler "ipc" and receives {ok: true, value} or {ok: false, error}; events reach the
// listener registry that a user script installs in every page of window "main".
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace vantrel::shell {

// Installs the listener registry and the command handler on the web view of `window_label`.
void attach_page_bridge(WebKitWebView* view, WebKitUserContentManager* content, const std::string& window_label);

// Delivers an event to the page of window "main"; callable from any thread.
void emit_event(const std::string& name, const nlohmann::json& payload);


}  // namespace vantrel::shell
