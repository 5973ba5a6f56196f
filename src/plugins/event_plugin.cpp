#include "plugins/event_plugin.hpp"

#include "bridge/plugin_commands.hpp"
#include "runtime/events.hpp"

namespace vantrel::plugins {

void register_event_plugin() {
    auto emit = [](commands::CommandCall& call) -> Result<commands::Json> {
        auto event = call.arg<std::string>("event");
        events::emit(event, call.optional_arg<commands::Json>("payload").value_or(commands::Json()));
        return commands::Json();
    };
    // emit_to names a target; every listener of this application is in window "main".
    plugin_commands::register_plugin("event", {{"emit", commands::Mode::Immediate, emit},
                                               {"emit_to", commands::Mode::Immediate, emit}});
}

}  // namespace vantrel::plugins
