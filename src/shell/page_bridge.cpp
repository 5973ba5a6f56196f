/*
 * Carries commands from pages to the bridge and events from native code to the page of window
 * "main". attach_page_bridge tags each web view with its window label, injects the listener
 * registry and connects the "ipc" message handler. For "main" it also tracks the view and its load
 * state in one PageState that only the event-loop thread touches. Commands are parsed here, handed
 * to bridge::invoke and answered on the event-loop thread. emit_event may run on any thread: it
 * builds the script there and then, on the event-loop thread, runs it or queues it until the page
 * finishes loading. close_requested asks that page whether it holds a close.
 */
#include "shell/page_bridge.hpp"

#include <string>

#include <memory>
#include <vector>

#include "bridge/router.hpp"
#include "config/app_config.hpp"
#include "shell/main_thread.hpp"
#include "sql_channel/plugin.hpp"
#include "shell/windows.hpp"
#include "util/text.hpp"
#include "util/strict_json.hpp"

namespace vantrel::shell {

namespace {

using Json = nlohmann::json;

// The page's listener registry. User scripts are injected by the web view itself, before any
// page script, and are not subject to the page's content-security policy.
constexpr const char* kListenerRegistry = R"JS((() => {
  const listeners = new Map();
  // Events that found no listener, kept (the latest 32) for the first listener of their name:
  // the native side may announce something before the interface has registered its handler.
  const early = [];
  let next = 1;
  const call = (handler, event, payload) => {
    try {
      handler({ event, payload });
    } catch (error) {
      console.error('[native] écouteur de « ' + event + ' » en échec', error);
    }
  };
  const registry = Object.freeze({
    listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      const kept = early.filter((e) => e.event === event);
      if (kept.length) {
        for (const e of kept) early.splice(early.indexOf(e), 1);
        queueMicrotask(() => kept.forEach((e) => call(handler, e.event, e.payload)));
      }
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    deliver(event, payload) {
      let delivered = false;
      for (const { event: name, handler } of [...listeners.values()]) {
        if (name !== event) continue;
        delivered = true;
        call(handler, event, payload);
      }
      if (!delivered && event !== 'window:close-requested') {
        early.push({ event, payload });
        if (early.length > 32) early.shift();
      }
    },
    // A close request of the window: held when the page listens to it.
    requestClose() {
      const held = [...listeners.values()].some((l) => l.event === 'window:close-requested');
      if (held) setTimeout(() => registry.deliver('window:close-requested', null), 0);
      return held;
    },
  });
  Object.defineProperty(window, '__vantrelEvents', { value: registry, writable: false, configurable: false });
})();)JS";

// State of the single tracked page; on_load_changed keeps `loaded` current, emit_event fills
// `pending` while `loaded` is false, and on_view_destroyed resets everything so later events are
// dropped.
struct PageState {
    WebKitWebView* view = nullptr;  // the web view of window "main"
    bool loaded = false;            // its page has finished loading
    std::vector<std::string> pending;  // event scripts waiting for the page
};


// A function-local static, built on first use; callers must already be on the event-loop thread.
PageState& page() {
    static PageState state;  // touched only on the event-loop thread
    return state;
}

// True only when the view's current URI starts with the interface origin followed by "/"; a view
// with no URI yet counts as foreign.
bool is_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && text::starts_with(uri, std::string(config::kUiOrigin) + "/");
}


// Cap on queued event scripts; events emitted while 64 are already queued are dropped.
constexpr size_t kMaxPendingEvents = 64;

// Fire-and-forget: the script's result and any error are discarded.
void run_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Events from other views are ignored. A new load marks the page unloaded at once, so events
// emitted during navigation queue instead of reaching a page that is going away.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    auto& p = page();
    if (view != p.view) return;
    if (event == WEBKIT_LOAD_STARTED) {
        p.loaded = false;
        sql_channel::release_page_holds();  // no transaction of the page going away outlives it
    }
    // Only the finished load delivers the queue; committed and redirected steps stop here.
    if (event != WEBKIT_LOAD_FINISHED) return;
    p.loaded = true;
    // A foreign page never receives queued events: they are discarded rather than kept for a later
    // load.
    if (!is_own_page(view)) {
        p.pending.clear();
        return;
    }
    auto scripts = std::move(p.pending);
    // The moved-from vector is only valid-but-unspecified, so it is cleared to leave a known-empty
    // queue.
    p.pending.clear();
    for (const auto& script : scripts) run_script(view, script);
}

// Only the tracked view resets the state; other destroyed views leave it untouched.
void on_view_destroyed(GtkWidget* view, gpointer) {
    if (page().view == WEBKIT_WEB_VIEW(view)) page() = PageState{};
}

// Replies {ok:true,value} or {ok:false,error} to the page. An ok value that the bridge already has
// as text is spliced in verbatim, which keeps its key order. Anything else is serialized, and the
// replace handler puts replacement characters in place of invalid UTF-8 instead of throwing.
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

// Always returns TRUE, so WebKit waits for the reply that follows. Malformed messages are answered
// at once with an error; valid ones are answered later from the bridge's callback.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    // The label was attached by attach_page_bridge, so each view reached here carries one.
    const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "vantrel-window-label"));
    JSCContext* context = jsc_value_get_context(message);

    bridge::Invocation invocation;
    // The caller records whether the message came from the interface origin, so the router can
    // treat foreign pages differently.
    invocation.caller = {label, is_own_page(view)};
    char* raw = jsc_value_to_json(message, 0);
    auto read = strict_json::parse_bounded(raw ? raw : "null");
    g_free(raw);
    if (!read) {
        answer(reply, context, err("Message de commande invalide : " + read.error()));
        return TRUE;
    }
    Json& parsed = read.value();
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        answer(reply, context, err("Message de commande invalide"));
        return TRUE;
    }
    invocation.command = parsed["cmd"].get<std::string>();
    // Args other than an object are ignored and the invocation keeps its default args.
    if (parsed.contains("args") && parsed["args"].is_object()) invocation.args = parsed["args"];

    // Reply and context are referenced because bridge::invoke may finish after this handler
    // returns and on another thread. The callback re-posts to the event-loop thread, answers
    // there, and then drops both references.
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

// The label string is duplicated onto the view and freed with it. The registry runs at document
// start in the top frame only, so it exists before any page script. Load and destroy tracking is
// wired only for window "main", the only window that receives events.
void attach_page_bridge(WebKitWebView* view, WebKitUserContentManager* content, const std::string& window_label) {
    g_object_set_data_full(G_OBJECT(view), "vantrel-window-label", g_strdup(window_label.c_str()), g_free);
    WebKitUserScript* script = webkit_user_script_new(kListenerRegistry, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc_message), view);
    if (window_label == "main") {
        page().view = view;
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
        g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);
    }
}

// Windows other than "main", and a "main" page that is foreign or still loading, are destroyed at
// once. Otherwise the page's registry decides asynchronously, and a missing window means nothing
// to do.
void close_requested(const std::string& label) {
    WebKitWebView* view = label == "main" ? page().view : nullptr;
    GtkWindow* window = find_gtk_window(label);
    if (!window) return;
    if (!view || !page().loaded || !is_own_page(view)) {
        gtk_widget_destroy(GTK_WIDGET(window));
        return;
    }
    // The label is heap-allocated because it must outlive this call; the completion callback takes
    // ownership through unique_ptr and frees it on every path.
    auto* owned_label = new std::string(label);
    webkit_web_view_evaluate_javascript(
        view, "!!(window.__vantrelEvents && window.__vantrelEvents.requestClose())", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> label(static_cast<std::string*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            // Only a JavaScript boolean true holds the close. A script error, a missing registry
            // or any other value destroys the window.
            const bool held = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (held) return;
            // The window is looked up again by label because it may have been destroyed while the
            // script ran.
            if (GtkWindow* w = find_gtk_window(*label)) gtk_widget_destroy(GTK_WIDGET(w));
        },
        owned_label);
}

// The name is JSON-encoded so it becomes a quoted string literal. The script is built on the
// caller's thread, and only the finished string crosses to the event-loop thread.
void emit_event(const std::string& name, const Json& payload) {
    // A payload already written as text keeps its own key order.
    const auto text = bridge::json_text_of(payload);
    const std::string script = "window.__vantrelEvents && window.__vantrelEvents.deliver(" + Json(name).dump() + ", " +
                               (text ? std::string(*text) : payload.dump(-1, ' ', false, Json::error_handler_t::replace)) +
                               ");";
    post_to_main([script] {
        auto& p = page();
        if (!p.view) return;
        if (!p.loaded) {
            // While the page loads, scripts queue up to kMaxPendingEvents, and further ones are
            // dropped.
            if (p.pending.size() < kMaxPendingEvents) p.pending.push_back(script);
            return;
        }
        // A loaded page that is not the interface receives no events.
        if (is_own_page(p.view)) run_script(p.view, script);
    });
}

}  // namespace vantrel::shell
