#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "config/permissions.hpp"
#include "shell/page_bridge.hpp"
#include "shell/schemes.hpp"
#include "util/text.hpp"

namespace vantrel::shell {

namespace {

struct AppState {
    const config::ApplicationConfiguration* config = nullptr;
    Hooks hooks;
    WebKitWebContext* context = nullptr;
    std::map<std::string, GtkWindow*> windows;
    std::map<std::string, WebKitWebView*> views;
    bool automation = false;
    bool set_up = false;
};

AppState& state() {
    static AppState s;  // touched only on the event-loop thread
    return s;
}

// Automation (a WebDriver session) is allowed only when the test environment asks for it.
bool automation_requested() {
    const char* v = std::getenv("VANTREL_AUTOMATION");
    return v && std::string(v) == "1";
}

// Links leave the application only through the desktop opener, and only for the schemes the
// opener's scope allows.
void open_externally(const char* uri) {
    if (!uri || !permissions::url_allowed(uri)) {
        std::fprintf(stderr, "[shell] navigation refusée : %s\n", uri ? uri : "(vide)");
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        std::fprintf(stderr, "[shell] ouverture impossible de %s : %s\n", uri, error ? error->message : "?");
        g_clear_error(&error);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string own = std::string(config::kUiOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && text::starts_with(uri, own)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Another origin, or a new window: never inside the application.
    if (webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        open_externally(uri);
    else
        std::fprintf(stderr, "[shell] navigation refusée : %s\n", uri ? uri : "(vide)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    open_externally(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
    auto it = state().views.find("main");
    return it == state().views.end() ? nullptr : it->second;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, state().config->product_name.c_str());
    const auto& v = state().config->version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

GdkPixbuf* window_icon(const config::ApplicationConfiguration& config) {
    const int size = config.window_icon_size;
    if (config.window_icon_rgba.size() != static_cast<size_t>(size * size * 4)) return nullptr;
    return gdk_pixbuf_new_from_data(config.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                    nullptr, nullptr);
}

void create_window(GtkApplication* app, const config::WindowConfig& w) {
    auto& s = state();
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
    if (w.min_width || w.min_height) {
        GdkGeometry hints{};
        hints.min_width = w.min_width.value_or(0);
        hints.min_height = w.min_height.value_or(0);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (GdkPixbuf* icon = window_icon(*s.config)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                              content, "is-controlled-by-automation", s.automation, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    attach_page_bridge(view, content, w.label);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create_view), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    s.windows[w.label] = GTK_WINDOW(window);
    s.views[w.label] = view;
    const std::string url = std::string(config::kUiOrigin) + "/" + w.page;
    webkit_web_view_load_uri(view, url.c_str());
    if (w.visible) gtk_widget_show_all(window);
    if (w.focus) gtk_window_present(GTK_WINDOW(window));
}

void on_activate(GtkApplication* app, gpointer) {
    auto& s = state();
    if (s.set_up) {
        if (auto it = s.windows.find("main"); it != s.windows.end()) gtk_window_present(it->second);
        return;
    }
    for (const auto& w : s.config->windows) create_window(app, w);
    s.set_up = true;
    if (s.hooks.setup) {
        std::string failure = s.hooks.setup();
        if (!failure.empty()) {
            std::fprintf(stderr, "[shell] échec de la mise en place : %s\n", failure.c_str());
            std::abort();
        }
    }
}

}  // namespace

bool set_decorations(const std::string& window_label, bool decorated) {
    auto it = state().windows.find(window_label);
    if (it == state().windows.end()) return false;
    gtk_window_set_decorated(it->second, decorated);
    return true;
}

int run_application(const config::ApplicationConfiguration& config, int argc, char** argv, Hooks hooks) {
    auto& s = state();
    s.config = &config;
    s.hooks = std::move(hooks);
    s.automation = automation_requested();

    s.context = webkit_web_context_new();
    register_schemes(s.context);
    if (s.automation) {
        webkit_web_context_set_automation_allowed(s.context, TRUE);
        g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    register_page_plugins();

    GtkApplication* app = gtk_application_new(config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    // Our own arguments (a backup file to open) are read by the application, not by GApplication.
    int status = g_application_run(G_APPLICATION(app), argc > 0 ? 1 : 0, argv);
    g_object_unref(app);
    return status;
}

}  // namespace vantrel::shell
