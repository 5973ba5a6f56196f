// The application menu on GTK: a menu bar model of the declared sub-menus, the application's
// own items on the action "app.menu" (its target is the item's identifier, relayed to the page
// as the event "menu"), the standard items on actions of their own.
#include <map>

#include "runtime/events.hpp"
#include "desktop/app_menu.hpp"
#include "desktop/exit_guard.hpp"
#include "shell/application.hpp"
#include "shell/page_bridge.hpp"
#include "shell/windows.hpp"

namespace vantrel::shell {

namespace {

using app_menu::Item;
using app_menu::Standard;

// Ties a standard item to its GAction name and to the function that runs when the item is
// activated.
struct StandardAction {
    const char* name;
    void (*run)();  // nothing: the item is declared but this desktop offers no such action
};

// Runs a WebKit editing command on the main view and does nothing when there is no main view.
void edit(const char* command) {
    if (WebKitWebView* view = find_web_view("main")) webkit_web_view_execute_editing_command(view, command);
}

void with_main(void (*fn)(GtkWindow*)) {
    if (GtkWindow* w = find_gtk_window("main")) fn(w);
}

// Answers false while the window has no GdkWindow to ask, for example before it is realized.
bool has_state(GtkWindow* w, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk && (gdk_window_get_state(gdk) & flag);
}

// Built once, on first use. install_menu refuses any standard item that is not a key here.
// Services and HideOthers have no function, so their actions are registered disabled.
const std::map<Standard, StandardAction>& standard_actions() {
    static const std::map<Standard, StandardAction> actions = {
        {Standard::Services, {"std-services", nullptr}},
        {Standard::Hide, {"std-hide", [] { with_main([](GtkWindow* w) { gtk_window_iconify(w); }); }}},
        {Standard::HideOthers, {"std-hide-others", nullptr}},
        {Standard::ShowAll, {"std-show-all", [] { with_main([](GtkWindow* w) { gtk_window_present(w); }); }}},
        {Standard::Quit, {"std-quit", [] { request_exit(0); }}},
        {Standard::Undo, {"std-undo", [] { edit(WEBKIT_EDITING_COMMAND_UNDO); }}},
        {Standard::Redo, {"std-redo", [] { edit(WEBKIT_EDITING_COMMAND_REDO); }}},
        {Standard::Cut, {"std-cut", [] { edit(WEBKIT_EDITING_COMMAND_CUT); }}},
        {Standard::Copy, {"std-copy", [] { edit(WEBKIT_EDITING_COMMAND_COPY); }}},
        {Standard::Paste, {"std-paste", [] { edit(WEBKIT_EDITING_COMMAND_PASTE); }}},
        {Standard::SelectAll, {"std-select-all", [] { edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); }}},
        {Standard::Fullscreen,
         {"std-fullscreen", [] {
              // Toggles according to the window's current GDK state.
              with_main([](GtkWindow* w) {
                  if (has_state(w, GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(w);
                  else gtk_window_fullscreen(w);
              });
          }}},
        {Standard::Minimize, {"std-minimize", [] { with_main([](GtkWindow* w) { gtk_window_iconify(w); }); }}},
        {Standard::Maximize,
         {"std-maximize", [] {
              with_main([](GtkWindow* w) {
                  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
                  else gtk_window_maximize(w);
              });
          }}},
        {Standard::CloseWindow, {"std-close-window", [] { with_main([](GtkWindow* w) { gtk_window_close(w); }); }}},
    };
    return actions;
}

// The target carries the item's identifier, which reaches the page as a JSON string under
// app_menu::kMenuEvent.
void on_own_item(GSimpleAction*, GVariant* parameter, gpointer) {
    events::emit(std::string(app_menu::kMenuEvent), nlohmann::json(g_variant_get_string(parameter, nullptr)));
}

// The function pointer travels as the signal's user data. A null pointer does nothing, and its
// action is registered disabled as well.
void on_standard_item(GSimpleAction*, GVariant*, gpointer data) {
    auto run = reinterpret_cast<void (*)()>(data);
    if (run) run();
}

// The action map keeps its own reference, so the caller's reference is dropped here.
void add_action(GActionMap* map, GSimpleAction* action) {
    g_action_map_add_action(map, G_ACTION(action));
    g_object_unref(action);
}

}  // namespace

// Answers an empty text on success, otherwise the reason. Every action is registered before the
// model refers to it as "app.<name>". Separators close the current section, and an empty section
// is dropped, so a leading or doubled separator adds nothing. An unknown standard item stops the
// installation before the menu bar is set.
std::string install_menu(const std::vector<app_menu::Submenu>& menu) {
    GtkApplication* app = gtk_app();
    if (!app) return "menu : application introuvable";
    GActionMap* actions = G_ACTION_MAP(app);

    GSimpleAction* own = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
    g_signal_connect(own, "activate", G_CALLBACK(on_own_item), nullptr);
    add_action(actions, own);
    for (const auto& [kind, std_action] : standard_actions()) {
        GSimpleAction* action = g_simple_action_new(std_action.name, nullptr);
        g_simple_action_set_enabled(action, std_action.run != nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_standard_item), reinterpret_cast<gpointer>(std_action.run));
        add_action(actions, action);
    }

    GMenu* bar = g_menu_new();
    for (const auto& sub : menu) {
        GMenu* submenu = g_menu_new();
        GMenu* section = g_menu_new();
        // Appends the section only when it holds items, then starts a fresh one, so the next items
        // form a new group.
        auto close_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& item : sub.items) {
            if (item.kind == Item::Kind::Separator) {
                close_section();
                continue;
            }
            GMenuItem* entry = g_menu_item_new(item.label.c_str(), nullptr);
            if (item.kind == Item::Kind::Own) {
                g_menu_item_set_action_and_target_value(entry, "app.menu", g_variant_new_string(item.id.c_str()));
            } else {
                auto found = standard_actions().find(item.standard);
                if (found == standard_actions().end()) {
                    g_object_unref(entry);
                    return "menu : action standard inconnue";
                }
                g_menu_item_set_detailed_action(entry, (std::string("app.") + found->second.name).c_str());
            }
            g_menu_append_item(section, entry);
            g_object_unref(entry);
        }
        close_section();
        g_object_unref(section);
        g_menu_append_submenu(bar, sub.title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    // The application holds the model from here on, so our reference is dropped.
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(bar);
    return {};
}

}  // namespace vantrel::shell
