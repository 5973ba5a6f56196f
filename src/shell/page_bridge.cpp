#include "shell/page_bridge.hpp"

#include <string>

#include "bridge/router.hpp"
#include "config/app_config.hpp"
#include "shell/main_thread.hpp"
#include "util/text.hpp"

namespace vantrel::shell {

namespace {

using Json = nlohmann::json;

// The page's listener registry. User scripts are injected by the web view itself, before any
// page script, and are not subject to the page's content-security policy.
constexpr const char* kListenerRegistry = R"JS((() => {
  const listeners = new Map();
  let next = 1;
  const registry = Object.freeze({
    listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    deliver(event, payload) {
      for (const { event: name, handler } of [...listeners.values()]) {
        if (name !== event) continue;
        try {
          handler({ event, payload });
        } catch (error) {
          console.error('[native] écouteur de « ' + event + ' » en échec', error);
        }
      }
    },
  });
  Object.defineProperty(window, '__vantrelEvents', { value: registry, writable: false, configurable: false });
})();)JS";

struct PageState {
    WebKitWebView* view = nullptr;  // the web view of window "main"
};

PageState& page() {
    static PageState state;  // touched only on the event-loop thread
    return state;
}

bool is_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && text::starts_with(uri, std::string(config::kUiOrigin) + "/");
}


void answer(WebKitScriptMessageReply* reply, JSCContext* context, const Result<Json>& result) {
    std::string text;
    if (auto written = result.ok() ? bridge::json_text_of(result.value()) : std::nullopt) {
        text = "{\"ok\":true,\"value\":" + std::string(*written) + "}";
    } else {
        Json envelope = result.ok() ? Json{{"ok", true}, {"value", result.value()}} : Json{{"ok", false}, {"error", result.error()}};
        text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "vantrel-window-label"));
    JSCContext* context = jsc_value_get_context(message);

    bridge::Invocation invocation;
    invocation.caller = {label, is_own_page(view)};
    char* raw = jsc_value_to_json(message, 0);
    Json parsed = Json::parse(raw ? raw : "null", nullptr, false);
    g_free(raw);
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        answer(reply, context, err("Message de commande invalide"));
        return TRUE;
    }
    invocation.command = parsed["cmd"].get<std::string>();
    if (parsed.contains("args") && parsed["args"].is_object()) invocation.args = parsed["args"];

    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    bridge::invoke(std::move(invocation), [reply, context](Result<Json> result) {
        post_to_main([reply, context, result = std::move(result)] {
            answer(reply, context, result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    });
    return TRUE;
}

}  // namespace

void attach_page_bridge(WebKitWebView* view, WebKitUserContentManager* content, const std::string& window_label) {
    g_object_set_data_full(G_OBJECT(view), "vantrel-window-label", g_strdup(window_label.c_str()), g_free);
    WebKitUserScript* script = webkit_user_script_new(kListenerRegistry, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc_message), view);
    if (window_label == "main") page().view = view;
}

void emit_event(const std::string& name, const Json& payload) {
    const std::string script = "window.__vantrelEvents && window.__vantrelEvents.deliver(" + Json(name).dump() + ", " +
                               payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
    post_to_main([script] {
        WebKitWebView* view = page().view;
        if (!view || !is_own_page(view)) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void register_page_plugins() {
    // The page's emit goes back to the page's own listeners, as the native events do.
    bridge::register_plugin_command("plugin:event|emit", [](bridge::Invocation inv, bridge::Reply reply) {
        const Json& args = inv.args;
        if (!args.contains("event") || !args["event"].is_string()) {
            reply(err("invalid args `event` for command `emit`: missing field `event`"));
            return;
        }
        emit_event(args["event"].get<std::string>(), args.value("payload", Json()));
        reply(Json());
    });
}

}  // namespace vantrel::shell
