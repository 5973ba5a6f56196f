// Desktop plug-in commands written in the shape of the program's command rows, so that they
// read their arguments the same way (the same argument errors, naming the plug-in's own
// command name). The router has already checked the permissions when a handler runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.hpp"

namespace vantrel::plugin_commands {

struct PluginCommand {
    std::string name;  // the plug-in's command name ("read_text_file")
    commands::Mode mode = commands::Mode::Immediate;
    // Answers at once (immediate), or on the runtime (asynchronous; blocking work goes through
    // CommandCall::work).
    std::function<Result<commands::Json>(commands::CommandCall&)> run;
    // Or: starts the work on the calling thread and answers later through the reply.
    std::function<void(commands::CommandCall&, bridge::Reply)> start = {};
};

// Registers each command as "plugin:{plugin}|{name}".
void register_plugin(std::string_view plugin, std::vector<PluginCommand> commands);

}  // namespace vantrel::plugin_commands
