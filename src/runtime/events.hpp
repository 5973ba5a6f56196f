// Events from the native side to the interface ("menu", "open-backup-file", "mail:idle-notify",
// …) all leave through one sink: the window shell installs the page as the sink, the command
// harness installs its standard output. Before a sink is installed, events are dropped.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::events {

using Sink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// Replaces the sink; may be called from any thread.
void set_sink(Sink sink);

// Sends one event to the sink, from any thread.
void emit(const std::string& name, const nlohmann::json& payload);

}  // namespace vantrel::events
