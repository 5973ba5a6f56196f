/*
 * Runs the GTK application. One WebKit context is shared by every window, the configured windows
 * are built on the first activation, and the state they share lives in one AppState used from the
 * event loop. run_application sets up the context, schemes, plugins and exit guard before
 * g_application_run, and on_activate then creates each window and runs the setup hook. Navigation
 * stays on the UI origin, and other links go to the desktop opener. request_exit passes through
 * the exit guard to quit, which stops the loop; run_application then either re-executes the
 * program or returns the exit status.
 */
#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>

#include <unistd.h>

#include <optional>

#include "desktop/exit_guard.hpp"
#include "bridge/permissions.hpp"
#include "shell/page_bridge.hpp"
#include "shell/schemes.hpp"
#include "shell/windows.hpp"
#include "util/text.hpp"

namespace vantrel::shell {

namespace {

// windows and views are keyed by window label and lose their entry when that window is destroyed.
// set_up tells the first activation apart from later ones. quit sets restart and exit_status, and
// they are read after the loop ends.
struct AppState {
    const config::ApplicationConfiguration* config = nullptr;
    Hooks hooks;
    WebKitWebContext* context = nullptr;
    std::map<std::string, GtkWindow*> windows;
    std::map<std::string, WebKitWebView*> views;
    bool automation = false;
    bool set_up = false;
    GtkApplication* app = nullptr;
    std::optional<exit_guard::ExitGuard> guard;
    int exit_status = 0;
    bool restart = false;
    std::vector<std::string> argv;  // the process's own arguments, for a restart
};

AppState& state() {
    static AppState s;  // touched only on the event-loop thread
    return s;
}

// Automation (a WebDriver session) is allowed only when the test environment asks for it.
bool automation_requested() {
    // Only the exact value "1" turns automation on.
    const char* v = std::getenv("VANTREL_AUTOMATION");
    return v && std::string(v) == "1";
}

// Links leave the application only through the desktop opener, and only for the schemes the
// opener's scope allows.
void open_externally(const char* uri) {
    // A null URI is passed on as an empty text, and a refusal is only logged.
    if (auto opened = open_url(uri ? uri : ""); !opened)
        std::fprintf(stderr, "[shell] navigation refusée : %s\n", opened.error().c_str());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Response decisions keep WebKit's default handling. A navigation in place whose URI starts
    // with the UI origin followed by a slash is accepted. Every other request is ignored here: a
    // user gesture or a new-window request goes to the desktop opener, and anything else is
    // logged. A new-window request on the UI origin therefore also leaves through the opener.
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

// Returning null means no view is created; the target goes to the opener instead.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    open_externally(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

// Automation drives the main window's view and gets null once that window is gone.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
    auto it = state().views.find("main");
    return it == state().views.end() ? nullptr : it->second;
}

// Gives the session the product name and version from the configuration, and makes it drive the
// main view when it asks for a new one.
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
    // The configuration must hold exactly size × size RGBA pixels, for example 4096 bytes for size
    // 32; any other length gives no icon. The pixbuf reads those bytes in place, with no destroy
    // function, so it depends on the configuration outliving it.
    if (config.window_icon_rgba.size() != static_cast<size_t>(size * size * 4)) return nullptr;
    return gdk_pixbuf_new_from_data(config.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                    nullptr, nullptr);
}

// Returning TRUE stops GTK's default destruction, so the close button alone never closes the
// window.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    // The page decides: see close_requested.
    close_requested(static_cast<const char*>(g_object_get_data(G_OBJECT(window), "vantrel-window-label")));
    return TRUE;
}

// The label comes from the object data set in create_window. Erasing it keeps find_gtk_window and
// find_web_view from handing out a destroyed widget, and the exit guard is told that the window is
// gone.
void on_window_destroyed(GtkWidget* window, gpointer) {
    auto& s = state();
    const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "vantrel-window-label"));
    s.windows.erase(label);
    s.views.erase(label);
    if (s.guard) s.guard->on_window_destroyed(label);
}

// The page names the window: its title ("<school> — Vantrel") becomes the window's.
void on_page_title(WebKitWebView* view, GParamSpec*, gpointer window) {
    // An empty or missing title leaves the current window title in place.
    const char* title = webkit_web_view_get_title(view);
    if (title && *title) gtk_window_set_title(GTK_WINDOW(window), title);
}

// The inspector can call every command, past the lock screen: the page's own context menu
// never offers it; it opens only through toggle_devtools.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // The next link is read before the item is removed, so that the removal does not disturb the
    // walk. Returning FALSE lets the trimmed menu show.
    for (GList* item = webkit_context_menu_get_items(menu); item;) {
        GList* next = item->next;
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (webkit_context_menu_item_get_stock_action(entry) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
            webkit_context_menu_remove(menu, entry);
        item = next;
    }
    return FALSE;
}

void create_window(GtkApplication* app, const config::WindowConfig& w) {
    auto& s = state();
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
    // Minimum-size hints are set only when at least one bound is configured; a missing bound
    // becomes 0.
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
    // Every view shares s.context, so the schemes registered on it serve every window. The
    // automation flag is set here, when the view is built.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                              content, "is-controlled-by-automation", s.automation, nullptr));
    // The view now holds the content manager, so this reference can be dropped.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The web inspector is opened by the command toggle_devtools.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    attach_page_bridge(view, content, w.label);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create_view), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    // Only the main window follows the page title.
    if (w.label == "main") g_signal_connect(view, "notify::title", G_CALLBACK(on_page_title), window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // The label travels with the window as a copied string that is freed with the window;
    // on_delete and on_window_destroyed read it back.
    g_object_set_data_full(G_OBJECT(window), "vantrel-window-label", g_strdup(w.label.c_str()), g_free);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
    s.windows[w.label] = GTK_WINDOW(window);
    s.views[w.label] = view;
    // Example: page "index.html" loads <UI origin>/index.html, which on_decide_policy accepts.
    const std::string url = std::string(config::kUiOrigin) + "/" + w.page;
    webkit_web_view_load_uri(view, url.c_str());
    if (w.visible) gtk_widget_show_all(window);
    if (w.focus) gtk_window_present(GTK_WINDOW(window));
}

void on_activate(GtkApplication* app, gpointer) {
    auto& s = state();
    if (s.set_up) {
        // A second launch: bring "main" forward; its arguments are not looked at.
        if (GtkWindow* main = find_gtk_window("main")) {
            gtk_window_deiconify(main);
            gtk_widget_show(GTK_WIDGET(main));
            gtk_window_present(main);
        }
        return;
    }
    // Windows are created first so that the setup hook can find them. A setup failure ends the
    // process through std::abort.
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

void quit(int32_t code) {
    auto& s = state();
    // The restart code leaves exit_status unchanged and marks a restart instead.
    if (code == exit_guard::kRestartCode) s.restart = true;
    else s.exit_status = code;
    if (s.app) g_application_quit(G_APPLICATION(s.app));
}

// Starts the program again in this process, once the running instance is gone from the bus.
void restart_program() {
    // The stored arguments give execv a null-terminated argument list. execv returns only on
    // failure, which is logged, and run_application then returns as usual.
    auto& s = state();
    std::vector<char*> args;
    for (auto& a : s.argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "[shell] redémarrage impossible : %s\n", std::strerror(errno));
}

}  // namespace

GtkApplication* gtk_app() { return state().app; }

GtkWindow* find_gtk_window(const std::string& label) {
    auto it = state().windows.find(label);
    return it == state().windows.end() ? nullptr : it->second;
}

WebKitWebView* find_web_view(const std::string& label) {
    auto it = state().views.find(label);
    return it == state().views.end() ? nullptr : it->second;
}

void request_exit(int32_t code) {
    auto& s = state();
    // The exit guard may take the request over, in which case nothing quits now.
    if (s.guard && s.guard->on_exit_requested(code)) return;
    quit(code);
}

void toggle_inspector() {
    WebKitWebView* view = find_web_view("main");
    if (!view) return;
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector has a view of its own only while it is shown, and that decides between closing
    // and showing it.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
}

// Answers false when no window has that label.
bool set_decorations(const std::string& window_label, bool decorated) {
    auto it = state().windows.find(window_label);
    if (it == state().windows.end()) return false;
    gtk_window_set_decorated(it->second, decorated);
    return true;
}

int run_application(const config::ApplicationConfiguration& config, int argc, char** argv, Hooks hooks) {
    // Without a display GTK would end the process with a trap; say why instead, plainly.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Aucun affichage graphique : lancez Vantrel depuis une session de bureau.\n", stderr);
        return 1;
    }
    auto& s = state();
    s.config = &config;
    s.hooks = std::move(hooks);
    s.automation = automation_requested();

    // The context must exist before g_application_run, because on_activate builds every view on
    // it.
    s.context = webkit_web_context_new();
    register_schemes(s.context);
    if (s.automation) {
        webkit_web_context_set_automation_allowed(s.context, TRUE);
        g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    register_desktop_plugins();
    // The arguments are copied now for restart_program, which runs after the loop has ended.
    for (int i = 0; i < argc; ++i) s.argv.emplace_back(argv[i]);
    desktop::set_window_finder([](const std::string& label) { return desktop_window(label); });
    // The guard's callbacks find the main window's desktop handle, request an exit and print lines
    // to standard error.
    s.guard.emplace(exit_guard::Shell{
        [] { return find_gtk_window("main") ? desktop_window("main") : nullptr; },
        [](int32_t code) { request_exit(code); },
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
    });

    // One instance per session: a second launch activates this one over D-Bus and ends.
    GtkApplication* app = gtk_application_new(config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    s.app = app;
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    // Our own arguments (a backup file to open) are read by the application, not by GApplication.
    int status = g_application_run(G_APPLICATION(app), argc > 0 ? 1 : 0, argv);
    s.app = nullptr;
    g_object_unref(app);
    if (s.restart) restart_program();
    // A failing run status takes precedence; otherwise the code given to quit is returned, or 0
    // when none was given.
    return status != 0 ? status : s.exit_status;
}

}  // namespace vantrel::shell

namespace vantrel::shell {

// Sends an event to the page through emit_event.
void emit_to_page(const std::string& event, const nlohmann::json& payload) { emit_event(event, payload); }

}  // namespace vantrel::shell
