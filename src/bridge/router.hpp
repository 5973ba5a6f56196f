// The one entry of every command the page invokes. "plugin:NAME|COMMAND" names go through
// the permission check to the plug-in that provides them; every other name goes to the
// program's command dispatcher. Both kinds are accepted only from pages that the
// application itself serves in window "main".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/permissions.hpp"
#include "util/result.hpp"

namespace vantrel::bridge {

using Json = nlohmann::json;

struct Invocation {
    std::string command;
    Json args = Json::object();
    permissions::Caller caller;
    // Arguments whose JSON text named a field twice (only text parsed by the program itself
    // can carry them): argument key → the field given twice.
    std::map<std::string, std::string> duplicate_fields = {};
};

// Answers an invocation exactly once; may be called from any thread.
using Reply = std::function<void(Result<Json>)>;
using Handler = std::function<void(Invocation, Reply)>;

// Registers the handler of one plug-in command ("plugin:app|version"). Plug-ins register at
// start-up, before the first invocation; a second registration of a name replaces the first.
void register_plugin_command(const std::string& full_name, Handler handler);

// The program's dispatcher: answers true when it took charge of the invocation.
using Dispatcher = std::function<bool(Invocation&, Reply&)>;
void set_dispatcher(Dispatcher dispatcher);

// Routes one invocation. Unknown names answer "Command {} not found"; refused ones
// "Command {} not allowed by ACL".
void invoke(Invocation invocation, Reply reply);

// An answer already written as JSON text, for values whose object keys must keep their own
// order (rows of a table); the page receives the text as it is. `json_text_of` gives that
// text back, or nothing for an ordinary value.
Json json_text(const std::string& text);
std::optional<std::string_view> json_text_of(const Json& value);

// The plug-in commands that need no desktop (application identity).
void register_core_plugins();

}  // namespace vantrel::bridge
