/*
 * Exposes the SQL channel to the page. Each of the nine command names is registered with the
 * bridge as "plugin:sql|name". The handler moves the arguments and reply into a runtime task, so
 * the bridge does not wait. The task runs the command on the shared registry and answers JSON text
 * or an error.
 */
#include "sql_channel/plugin.hpp"

#include <exception>

#include "runtime/thread_pool.hpp"
#include "bridge/router.hpp"
#include "sql_channel/commands.hpp"
#include "util/text.hpp"

namespace vantrel::sql_channel {

void register_plugin() {
    for (const char* command : {"load", "execute", "select", "close", "transaction", "begin", "steps", "commit", "rollback"}) {
        const std::string name = command;
        bridge::register_plugin_command("plugin:sql|" + name, [name](bridge::Invocation inv, bridge::Reply reply) {
            runtime::spawn([name, args = std::move(inv.args), reply = std::move(reply)] {
                // Placeholder only; each path below replaces it before `reply`.
                Result<bridge::Json> answer = err("");
                try {
                    auto result = *run_command(instances(), name, OJson(args));
                    if (result) answer = bridge::json_text(result.value());
                    else answer = Error{result.error()};
                } catch (const std::exception& e) {
                    // An exception becomes an error answer naming the command, so `reply` is still
                    // called once.
                    answer = err(text::fill("plugin:sql|{} failed: {}", {name, e.what()}));
                }
                reply(std::move(answer));
            });
        });
    }
}

void close_all() { close_every_pool(instances()); }

void release_page_holds() { instances().held().release_all(); }

}  // namespace vantrel::sql_channel
