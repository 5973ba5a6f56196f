// The desktop plug-ins that need GTK: window, webview, process, opener, shell, dialog,
// notification and clipboard-manager. Argument shapes: ui/src/core/native/PLUGINS.md. The
// router has checked the permissions of window "main"; the opener and the shell also check
// their URL scope here. Handlers run on the event-loop thread.
#include <gio/gio.h>

#include <filesystem>

#include "bridge/commands.hpp"
#include "desktop/devtools.hpp"
#include "desktop/exit_guard.hpp"
#include "bridge/plugin_commands.hpp"
#include "bridge/permissions.hpp"
#include "shell/windows.hpp"
#include "util/text.hpp"

namespace vantrel::shell {

namespace {

using commands::CommandCall;
using commands::Json;
using commands::Mode;
using plugin_commands::PluginCommand;

// The calling window, or the error that it is gone.
Result<GtkWindow*> calling_window(const CommandCall& call) {
    // The caller's label comes from the invocation, so a command always acts on the window that
    // sent it, even when several windows exist; the error covers a window destroyed after the call
    // was sent.
    const std::string& label = call.invocation().caller.window_label;
    if (GtkWindow* w = find_gtk_window(label)) return w;
    return err(text::fill("La fenêtre {} n’existe plus", {label}));
}

// Wraps a function of a window into an Immediate command: it finds the calling window first and
// passes on its error unchanged, so the wrapped function never sees a missing window.
PluginCommand window_query(std::string name, std::function<Json(GtkWindow*)> fn) {
    return {std::move(name), Mode::Immediate, [fn](CommandCall& call) -> Result<Json> {
                auto w = calling_window(call);
                if (!w) return Error{w.error()};
                return fn(w.value());
            }};
}

// Same as window_query for commands that answer nothing: the action runs and the page receives a
// JSON null.
PluginCommand window_action(std::string name, std::function<void(GtkWindow*)> fn) {
    return window_query(std::move(name), [fn](GtkWindow* w) {
        fn(w);
        return Json();
    });
}

// A window that is not realized has no GdkWindow yet, and then every state flag reads as false
// instead of failing.
bool window_state(GtkWindow* w, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk && (gdk_window_get_state(gdk) & flag);
}

// GTK reports sizes and positions in logical units; this integer factor turns them into device
// pixels.
int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// Both helpers multiply by the scale factor, so the page receives physical pixels, for example an
// 800×600 window at scale 2 reports 1600×1200.
Json size_json(int width, int height, int scale) { return Json{{"width", width * scale}, {"height", height * scale}}; }
Json position_json(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }

// The window plug-in: actions and queries on the calling window, each reached through
// calling_window, plus set_decorations, which reads its own argument.
void register_window_plugin() {
    plugin_commands::register_plugin(
        "window",
        {
            window_action("minimize", [](GtkWindow* w) { gtk_window_iconify(w); }),
            window_action("maximize", [](GtkWindow* w) { gtk_window_maximize(w); }),
            window_action("unmaximize", [](GtkWindow* w) { gtk_window_unmaximize(w); }),
            window_action("internal_toggle_maximize",
                          [](GtkWindow* w) {
                              // Toggles on the current state: a maximized window is restored, any
                              // other one is maximized.
                              if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
                              else gtk_window_maximize(w);
                          }),
            window_action("close", [](GtkWindow* w) { gtk_window_close(w); }),
            window_action("destroy", [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
            window_action("start_dragging",
                          [](GtkWindow* w) {
                              // The drag starts from the pointer's current position on the default
                              // seat, because the command carries no coordinates of its own.
                              GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
                              GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
                              int x = 0, y = 0;
                              gdk_device_get_position(pointer, nullptr, &x, &y);
                              // Button 1 and GDK_CURRENT_TIME stand in for the press event that a
                              // page-driven drag does not have.
                              gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
                          }),
            window_query("is_maximized", [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_is_maximized(w))); }),
            window_query("is_minimized", [](GtkWindow* w) { return Json(window_state(w, GDK_WINDOW_STATE_ICONIFIED)); }),
            window_query("is_fullscreen", [](GtkWindow* w) { return Json(window_state(w, GDK_WINDOW_STATE_FULLSCREEN)); }),
            window_query("is_focused", [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_is_active(w))); }),
            window_query("is_visible", [](GtkWindow* w) { return Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))); }),
            window_query("is_decorated", [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_get_decorated(w))); }),
            window_query("is_resizable", [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_get_resizable(w))); }),
            window_query("is_closable", [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_get_deletable(w))); }),
            window_query("title", [](GtkWindow* w) {
                // A window with no title answers an empty string, never null.
                const char* t = gtk_window_get_title(w);
                return Json(t ? t : "");
            }),
            window_query("scale_factor", [](GtkWindow* w) { return Json(scale_of(w)); }),
            window_query("inner_size",
                         [](GtkWindow* w) {
                             // gtk_window_get_size gives the client area without the
                             // window-manager frame.
                             int width = 0, height = 0;
                             gtk_window_get_size(w, &width, &height);
                             return size_json(width, height, scale_of(w));
                         }),
            window_query("outer_size",
                         [](GtkWindow* w) {
                             // The frame rectangle starts zeroed, so an unrealized window reports
                             // a size of 0×0.
                             GdkRectangle frame{};
                             // Frame extents include the window-manager decorations, which is what
                             // separates the outer size from the inner one.
                             if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(gdk, &frame);
                             return size_json(frame.width, frame.height, scale_of(w));
                         }),
            window_query("inner_position",
                         [](GtkWindow* w) {
                             int x = 0, y = 0;
                             // The origin is the client area's top-left corner in root-window
                             // coordinates; without a GdkWindow it stays at 0,0.
                             if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(gdk, &x, &y);
                             return position_json(x, y, scale_of(w));
                         }),
            window_query("outer_position",
                         [](GtkWindow* w) {
                             GdkRectangle frame{};
                             // Uses the frame's corner, so the outer position lies up and to the
                             // left of the inner one by the width of the decorations.
                             if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(gdk, &frame);
                             return position_json(frame.x, frame.y, scale_of(w));
                         }),
            PluginCommand{"set_decorations", Mode::Immediate,
                          [](CommandCall& call) -> Result<Json> {
                              // The decorations flag is read from the call before the window is
                              // looked up.
                              const bool decorations = call.arg<bool>("decorations");
                              auto w = calling_window(call);
                              if (!w) return Error{w.error()};
                              gtk_window_set_decorated(w.value(), decorations);
                              return Json();
                          }},
        });
}

// Registers the webview plug-in, whose only command toggles the developer tools, and the process
// plug-in, whose exit and restart both end the process.
void register_webview_and_process_plugins() {
    plugin_commands::register_plugin("webview", {{"internal_toggle_devtools", Mode::Immediate, [](CommandCall&) -> Result<Json> {
                                                      commands::devtools::toggle_devtools();
                                                      return Json();
                                                  }}});
    // The exit goes after the answer, so that the page hears it.
    auto exit_later = [](int32_t code) {
        // The exit is queued on the idle source at default-idle priority, so the handler can
        // return and its answer can be sent before request_exit runs.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                        [](gpointer data) -> gboolean {
                            // The exit code travels inside the pointer itself via GINT_TO_POINTER,
                            // so nothing has to be allocated or freed; hence the null destroy
                            // function.
                            request_exit(static_cast<int32_t>(GPOINTER_TO_INT(data)));
                            return G_SOURCE_REMOVE;
                        },
                        GINT_TO_POINTER(code), nullptr);
    };
    plugin_commands::register_plugin(
        "process", {
                       {"exit", Mode::Immediate,
                        [exit_later](CommandCall& call) -> Result<Json> {
                            // A missing code means a normal exit with status 0.
                            exit_later(call.optional_arg<int32_t>("code").value_or(0));
                            return Json();
                        }},
                       {"restart", Mode::Immediate,
                        [exit_later](CommandCall&) -> Result<Json> {
                            // A restart is an exit with the guard's restart code.
                            exit_later(exit_guard::kRestartCode);
                            return Json();
                        }},
                   });
}

// Registers the opener plug-in (open_url, reveal_item_in_dir) and the shell plug-in (open); the
// URL-opening commands of both go through open_url and its scope check.
void register_opener_and_shell_plugins() {
    // Builds a handler that reads the given argument name and opens it through open_url, so
    // opener.open_url ("url") and shell.open ("path") share one scope check.
    auto open = [](const char* key) {
        return [key](CommandCall& call) -> Result<Json> {
            auto opened = open_url(call.arg<std::string>(key));
            if (!opened) return Error{opened.error()};
            return Json();
        };
    };
    plugin_commands::register_plugin(
        "opener",
        {
            {"open_url", Mode::Immediate, open("url")},
            {"reveal_item_in_dir", Mode::Immediate,
             [](CommandCall& call) -> Result<Json> {
                 // The path must be absolute and inside the allowed paths before anything else;
                 // because these checks come before the existence test, a refused path gets the
                 // same answer whether or not it exists.
                 const std::string path = call.arg<std::string>("path");
                 if (!std::filesystem::path(path).is_absolute() || !permissions::path_allowed(path))
                     return err(text::fill("Not allowed to open path {}{}", {path, ""}));
                 std::error_code ec;
                 if (!std::filesystem::exists(path, ec)) return err(text::fill("Fichier introuvable : {}", {path}));
                 // The file manager interface takes URIs, so the path is turned into a file URI
                 // through GFile; the GFile is released right away, while the URI string is kept
                 // until after the call.
                 GFile* file = g_file_new_for_path(path.c_str());
                 char* uri = g_file_get_uri(file);
                 g_object_unref(file);
                 GError* error = nullptr;
                 // A null-terminated string array, which the ^as format in the variant below
                 // expects.
                 const char* const uris[] = {uri, nullptr};
                 // The file manager's own interface selects the item; without one, the folder opens.
                 GVariant* reply = g_dbus_connection_call_sync(
                     g_application_get_dbus_connection(G_APPLICATION(gtk_app())), "org.freedesktop.FileManager1",
                     "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
                     g_variant_new("(^ass)", uris, ""), nullptr,
                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
                 // The URI is freed on both paths, since the variant took its own copy.
                 g_free(uri);
                 // Any reply at all means the file manager accepted the request; its contents are
                 // not read.
                 if (reply) {
                     g_variant_unref(reply);
                     return Json();
                 }
                 // The error from the failed D-Bus call is cleared so that the same GError pointer
                 // is null again before the fallback launch reuses it.
                 g_clear_error(&error);
                 // Fallback: open the item's parent folder with the default handler for its URI,
                 // without selecting the item.
                 GFile* parent = g_file_new_for_path(std::filesystem::path(path).parent_path().c_str());
                 char* parent_uri = g_file_get_uri(parent);
                 g_object_unref(parent);
                 const bool opened = g_app_info_launch_default_for_uri(parent_uri, nullptr, &error);
                 g_free(parent_uri);
                 if (opened) return Json();
                 // The reason is empty when the launch failed without setting an error.
                 std::string reason = error ? error->message : "";
                 g_clear_error(&error);
                 return err(text::fill("Ouverture impossible du dossier de {} : {}", {path, reason}));
             }},
        });
    plugin_commands::register_plugin("shell", {{"open", Mode::Immediate, open("path")}});
}

// File filters of the dialog: [{name, extensions: [..]}].
void add_filters(GtkFileChooser* chooser, const std::optional<Json>& filters) {
    // A missing or non-array filter value adds no filters, and non-object entries are skipped; for
    // example {name: "Images", extensions: ["png", "*"]} gives one filter with the patterns *.png
    // and *.
    if (!filters || !filters->is_array()) return;
    for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", "").c_str());
        for (const auto& ext : f.value("extensions", Json::array()))
            if (ext.is_string()) {
                const std::string e = ext.get<std::string>();
                // A bare "*" stays as it is, so it matches every file instead of becoming "*.*".
                gtk_file_filter_add_pattern(filter, e == "*" ? "*" : ("*." + e).c_str());
            }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// State for one open or save dialog, allocated when it starts and freed by its response handler:
// the reply to send and whether to answer with a list.
struct PendingChooser {
    bridge::Reply reply;
    bool multiple = false;
};

// Builds and shows a native file dialog for dialog.open or dialog.save and answers later through
// the reply; the command itself returns nothing.
void start_chooser(CommandCall& call, bridge::Reply reply, bool save) {
    const auto title = call.optional_arg<std::string>("title");
    // Multiple selection and folder selection only apply to opening; in save mode both are forced
    // off whatever the page passes.
    const bool multiple = !save && call.optional_arg<bool>("multiple").value_or(false);
    const bool directory = !save && call.optional_arg<bool>("directory").value_or(false);
    const auto default_path = call.optional_arg<std::string>("defaultPath");
    const auto filters = call.optional_arg<Json>("filters");

    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    // The dialog is parented to window "main", not to the calling window; a title that is absent
    // leaves GTK's default.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, find_gtk_window("main"),
                                                               action, save ? "Enregistrer" : "Ouvrir", "Annuler");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Example: "/home/u/doc.txt" in save mode opens the folder /home/u with the name doc.txt
    // filled in; in open mode only the folder is set; an existing directory is used directly as
    // the folder.
    if (default_path && !default_path->empty()) {
        std::filesystem::path p(*default_path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
    }
    add_filters(chooser, filters);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The pending state goes to the signal as raw data and is owned by the response handler from
    // here on.
    auto* pending = new PendingChooser{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         // Taking the pointer into a unique_ptr frees the pending state on every
                         // return path of the handler.
                         std::unique_ptr<PendingChooser> p(static_cast<PendingChooser*>(data));
                         Json answer;  // null: nothing chosen
                         // Any response other than accept, such as cancel or closing the dialog,
                         // answers null.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             Json paths = Json::array();
                             for (GSList* f = files; f; f = f->next) {
                                 // Each name is copied into the JSON array before it is freed,
                                 // since the list owns its strings.
                                 paths.push_back(static_cast<char*>(f->data));
                                 g_free(f->data);
                             }
                             g_slist_free(files);
                             // With multiple the page gets an array, otherwise the first path, or
                             // null if none came back.
                             if (p->multiple) answer = paths;
                             else if (!paths.empty()) answer = paths[0];
                         }
                         p->reply(answer);
                         // Dropping the reference here releases the native dialog once it has
                         // answered.
                         g_object_unref(d);
                     }),
                     pending);
    // Showing returns at once; the answer only comes through the response signal.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Shows a modal message dialog on window "main" and answers true only when the OK or Yes button is
// used.
void start_message(CommandCall& call, bridge::Reply reply) {
    const std::string message = call.arg<std::string>("message");
    const auto title = call.optional_arg<std::string>("title");
    const std::string kind = call.optional_arg<std::string>("kind").value_or("info");
    const std::string buttons = call.optional_arg<std::string>("buttons").value_or("ok");
    const auto ok_label = call.optional_arg<std::string>("okLabel");
    const auto cancel_label = call.optional_arg<std::string>("cancelLabel");
    // Unknown button sets are refused as argument errors before any widget is made.
    if (buttons != "ok" && buttons != "okCancel" && buttons != "yesNo")
        throw commands::ArgumentError{call.error_text("buttons", text::fill("unknown variant `{}`, expected one of `ok`, `okCancel`, `yesNo`", {buttons}))};

    // Any kind other than "error" or "warning" falls back to an information icon.
    const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The message is passed through "%s" so that percent signs in it are not read as format
    // directives.
    GtkWidget* dialog = gtk_message_dialog_new(find_gtk_window("main"), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    // The cancel button is added first, so it sits before the OK button; a plain "ok" dialog has
    // only one button.
    if (buttons != "ok")
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              cancel_label ? cancel_label->c_str() : (buttons == "yesNo" ? "Non" : "Annuler"),
                              GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label ? ok_label->c_str() : (buttons == "yesNo" ? "Oui" : "OK"),
                          GTK_RESPONSE_OK);
    // OK is the default response, so Enter confirms.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* pending = new bridge::Reply(std::move(reply));
    // Any response but OK, including closing the dialog, answers false; the dialog is destroyed
    // after the answer.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         std::unique_ptr<bridge::Reply> r(static_cast<bridge::Reply*>(data));
                         (*r)(Json(response == GTK_RESPONSE_OK));
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show_all(dialog);
}

// The dialog commands pass a null immediate handler and an asynchronous one, so each answer is
// sent later through its reply.
void register_dialog_plugin() {
    plugin_commands::register_plugin(
        "dialog",
        {
            {"open", Mode::Immediate, nullptr, [](CommandCall& call, bridge::Reply reply) { start_chooser(call, std::move(reply), false); }},
            {"save", Mode::Immediate, nullptr, [](CommandCall& call, bridge::Reply reply) { start_chooser(call, std::move(reply), true); }},
            {"message", Mode::Immediate, nullptr, [](CommandCall& call, bridge::Reply reply) { start_message(call, std::move(reply)); }},
        });
}

// The permission commands always grant, and notify sends through the GApplication.
void register_notification_plugin() {
    // Desktop notifications need no permission on this desktop.
    auto granted = [](Json value) {
        // Makes a handler that always answers the same fixed value, whatever the call carries.
        return [value](CommandCall&) -> Result<Json> { return value; };
    };
    plugin_commands::register_plugin(
        "notification",
        {
            {"is_permission_granted", Mode::Immediate, granted(true)},
            {"request_permission", Mode::Immediate, granted("granted")},
            {"permission_state", Mode::Immediate, granted("granted")},
            {"notify", Mode::Immediate,
             [](CommandCall& call) -> Result<Json> {
                 const std::string title = call.arg<std::string>("title");
                 const auto body = call.optional_arg<std::string>("body");
                 GNotification* n = g_notification_new(title.c_str());
                 if (body) g_notification_set_body(n, body->c_str());
                 // A null identifier means the notification cannot be withdrawn or replaced later.
                 g_application_send_notification(G_APPLICATION(gtk_app()), nullptr, n);
                 g_object_unref(n);
                 return Json();
             }},
        });
}

// The clipboard plug-in: writing answers at once, reading waits for the clipboard owner.
void register_clipboard_plugin() {
    plugin_commands::register_plugin(
        "clipboard-manager",
        {
            {"write_text", Mode::Immediate,
             [](CommandCall& call) -> Result<Json> {
                 const std::string text = call.arg<std::string>("text");
                 GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                 // The explicit length copies the whole string, even if it holds a NUL byte.
                 gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<int>(text.size()));
                 // Asks a clipboard manager to keep the text, so it can remain available after the
                 // application exits.
                 gtk_clipboard_store(clipboard);
                 return Json();
             }},
            {"read_text", Mode::Immediate, nullptr,
             [](CommandCall&, bridge::Reply reply) {
                 // The reply is moved onto the heap and handed to the callback, which owns and
                 // frees it after answering.
                 gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                            +[](GtkClipboard*, const char* text, gpointer data) {
                                                std::unique_ptr<bridge::Reply> r(static_cast<bridge::Reply*>(data));
                                                // A null text means the clipboard holds no text,
                                                // which answers an error rather than an empty
                                                // string.
                                                if (text) (*r)(Json(std::string(text)));
                                                else (*r)(err("Le presse-papiers ne contient pas de texte"));
                                            },
                                            new bridge::Reply(std::move(reply)));
             }},
        });
}

}  // namespace

// Every URL is checked against the URL scope before anything is launched; the default handler is
// chosen by the URI's scheme.
Result<Unit> open_url(const std::string& url) {
    if (!permissions::url_allowed(url)) return err(text::fill("Not allowed to open url {}{}", {url, ""}));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return Unit{};
    // The launch error's message becomes the reason, or empty text when none was set.
    std::string reason = error ? error->message : "";
    g_clear_error(&error);
    return err(text::fill("Ouverture impossible de {} : {}", {url, reason}));
}

// Registers every desktop plug-in with the router, then links the devtools toggle to the web
// inspector.
void register_desktop_plugins() {
    register_window_plugin();
    register_webview_and_process_plugins();
    register_opener_and_shell_plugins();
    register_dialog_plugin();
    register_notification_plugin();
    register_clipboard_plugin();
    commands::devtools::set_inspector_toggle([] { toggle_inspector(); });
}

}  // namespace vantrel::shell
