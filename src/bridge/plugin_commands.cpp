/*
 * Registers plug-in commands so that each one is served by a Row kept in a process-wide deque. The
 * Row holds the plug-in's definition and a commands::Command built from it. For each row a router
 * handler is registered under "plugin:{plugin}|{name}"; it captures only a pointer to the row. A
 * std::deque keeps the addresses of its existing elements when emplace_back adds one, so earlier
 * row pointers stay valid as more plug-ins register.
 */
#include "bridge/plugin_commands.hpp"

#include <deque>
#include <mutex>

#include "runtime/thread_pool.hpp"

namespace vantrel::plugin_commands {

namespace {
struct Row {
    std::string name;
    commands::Command command;
    PluginCommand plugin;
};
// Rows live for the process: the command rows point at their names.
std::deque<Row>& rows() {
    static std::deque<Row> all;
    return all;
}
std::mutex rows_mutex;
}  // namespace

void register_plugin(std::string_view plugin, std::vector<PluginCommand> list) {
    for (auto& p : list) {
        Row* row;
        {
            std::lock_guard lock(rows_mutex);
            // Only the append takes the lock; the new row is then filled through its pointer.
            row = &rows().emplace_back();
        }
        row->name = p.name;
        row->plugin = std::move(p);
        row->command.name = row->name;
        row->command.owner = "plugin";
        row->command.mode = row->plugin.mode;
        row->command.run = row->plugin.run;
        const std::string full = "plugin:" + std::string(plugin) + "|" + row->name;
        bridge::register_plugin_command(full, [row](bridge::Invocation inv, bridge::Reply reply) {
            if (row->plugin.start) {
                commands::CommandCall call(row->command, inv);
                try {
                    // An ArgumentError thrown while `start` reads its arguments becomes an error
                    // reply; any other exception leaves the handler.
                    row->plugin.start(call, reply);
                } catch (const commands::ArgumentError& e) {
                    reply(err(e.text));
                }
                return;
            }
            // Immediate commands run and answer on the thread that invoked them.
            if (row->command.mode == commands::Mode::Immediate) {
                reply(commands::execute(row->command, inv));
                return;
            }
            // Asynchronous commands get the invocation and the reply moved into the task, so the
            // caller's copies are empty afterwards.
            runtime::spawn([row, inv = std::move(inv), reply = std::move(reply)] {
                reply(commands::execute(row->command, inv));
            });
        });
    }
}

}  // namespace vantrel::plugin_commands
