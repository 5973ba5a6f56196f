/*
 * Routes every page invocation through one registry, which holds the plug-in handlers keyed by
 * full name and the program's dispatcher behind a shared mutex. Registration takes the lock
 * exclusively. invoke takes it shared only long enough to copy the handler or dispatcher, then
 * calls the copy with the lock released, so a handler may itself register or invoke. json_text
 * tags ready-made JSON text as a binary value with a private subtype, which json_text_of
 * recognises.
 */
#include "bridge/router.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/app_config.hpp"
#include "util/text.hpp"

namespace vantrel::bridge {

namespace {

struct Registry {
    std::shared_mutex mutex;
    // The transparent comparator lets lookups compare without building a new key string.
    std::map<std::string, Handler, std::less<>> plugins;
    Dispatcher dispatcher;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string not_found(std::string_view name) { return text::fill("Command {} not found", {name}); }

}  // namespace

void register_plugin_command(const std::string& full_name, Handler handler) {
    std::unique_lock lock(registry().mutex);
    registry().plugins[full_name] = std::move(handler);
}

void set_dispatcher(Dispatcher dispatcher) {
    std::unique_lock lock(registry().mutex);
    registry().dispatcher = std::move(dispatcher);
}

void invoke(Invocation invocation, Reply reply) {
    const std::string name = invocation.command;
    if (text::starts_with(name, "plugin:")) {
        // The permission check comes before the lookup, so a refused name answers "not allowed by
        // ACL" even when no plug-in registered it.
        if (auto allowed = permissions::check_command(name, invocation.caller); !allowed) {
            reply(Error{allowed.error()});
            return;
        }
        Handler handler;
        {
            std::shared_lock lock(registry().mutex);
            auto it = registry().plugins.find(name);
            // The handler is copied so that it runs outside the lock.
            if (it != registry().plugins.end()) handler = it->second;
        }
        if (!handler) {
            reply(err(not_found(name)));
            return;
        }
        // From here the handler owns the reply and must answer it exactly once.
        handler(std::move(invocation), std::move(reply));
        return;
    }
    // Program commands carry no permission entry, but only the application's own pages in
    // window "main" may call them.
    if (invocation.caller.window_label != "main" || !invocation.caller.local_origin) {
        reply(err(text::fill("Command {} not allowed by ACL", {name})));
        return;
    }
    Dispatcher dispatcher;
    {
        std::shared_lock lock(registry().mutex);
        dispatcher = registry().dispatcher;
    }
    // A dispatcher that is unset, or that answers false, produces "Command {} not found".
    if (!dispatcher || !dispatcher(invocation, reply)) reply(err(not_found(name)));
}

namespace {
constexpr std::uint64_t kJsonTextSubtype = 0x4A534F4E;  // "JSON"
}

Json json_text(const std::string& text) {
    // The text's bytes are copied into a binary container carrying the subtype, so nlohmann::json
    // keeps them unparsed.
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kJsonTextSubtype);
}

std::optional<std::string_view> json_text_of(const Json& value) {
    // Only a binary value with exactly this subtype counts; plain binaries and every other value
    // give nullopt.
    if (!value.is_binary() || !value.get_binary().has_subtype() || value.get_binary().subtype() != kJsonTextSubtype)
        return std::nullopt;
    const auto& bytes = value.get_binary();
    // The view points into `value`'s own bytes and is valid only while `value` lives and is
    // unchanged.
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void register_core_plugins() {
    // The returned handler ignores its invocation and answers a copy of the same captured value
    // every time.
    auto constant = [](Json value) {
        return [value](Invocation, Reply reply) { reply(value); };
    };
    // The identity values are copied into the handlers when this runs.
    const auto& config = config::current();
    register_plugin_command("plugin:app|version", constant(config.version_text));
    register_plugin_command("plugin:app|name", constant(config.product_name));
    register_plugin_command("plugin:app|identifier", constant(config.identifier));
}

}  // namespace vantrel::bridge
