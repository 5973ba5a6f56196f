// What the shell's own files share: the windows and web views by label, the GTK application,
// and the exit request that goes through the exit guard. Event-loop thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/desktop_window.hpp"

namespace vantrel::shell {

GtkApplication* gtk_app();
GtkWindow* find_gtk_window(const std::string& label);
WebKitWebView* find_web_view(const std::string& label);

// An exit request with a code (the restart code restarts the program); the exit guard may
// turn it into a close request of window "main".
void request_exit(int32_t code);

// The desktop::Window of a GTK window; its operations run on the event-loop thread.
std::shared_ptr<desktop::Window> desktop_window(const std::string& label);

// The page's decision on a close request of a window: a page that listens to the event
// "window:close-requested" holds the close (and destroys the window itself when it is
// ready); otherwise the window is destroyed.
void close_requested(const std::string& label);

// Opens or closes the web inspector of window "main".
void toggle_inspector();

// The desktop plug-ins that need GTK: window, webview, process, opener, shell, dialog,
// notification and clipboard-manager.
void register_desktop_plugins();

// Opens a link with the desktop's default handler when the opener's scope allows it.
Result<Unit> open_url(const std::string& url);

}  // namespace vantrel::shell
