// The SQL channel as the page reaches it: the plug-in "sql" with the commands
// "plugin:sql|load", "plugin:sql|execute", "plugin:sql|select", "plugin:sql|close" and
// "plugin:sql|transaction", and the held transaction's "plugin:sql|begin", "plugin:sql|steps",
// "plugin:sql|commit" and "plugin:sql|rollback", all on the process's one registry of loaded
// databases.
#pragma once

namespace vantrel::sql_channel {

// Registers the five commands with the page bridge. Each runs as a task of the runtime.
void register_plugin();

// The final exit: closes every loaded pool, waiting for the statements still running.
void close_all();

// The page is loaded anew: the transactions its previous load held are rolled back.
void release_page_holds();

}  // namespace vantrel::sql_channel
