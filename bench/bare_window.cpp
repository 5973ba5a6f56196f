// The baseline of the frame's start-up benchmark: a bare WebKitGTK 4.1 window that loads one
// static page from its own URI scheme and marks "first-render" when the page has loaded.
// Driven by WebKitWebDriver like the application (automation on when VANTREL_AUTOMATION=1).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace {

// The page marks "first-render" on its load event so the driver can read that mark from the
// performance timeline. Its length is taken with strlen, so the array must stay NUL-terminated
// with no embedded NUL.
const char kPage[] =
    "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Banc</title></head>"
    "<body><h1>Banc</h1><script>addEventListener('load', () => performance.mark('first-render'));</script>"
    "</body></html>";

// Global because the automation callback needs the view and receives no user data; it is set in
// main before the main loop starts.
WebKitWebView* g_view = nullptr;

// Every request on the scheme gets the same page, whatever its path. The stream borrows kPage with
// no destroy function, which holds because the array is static.
void on_bench_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
    webkit_uri_scheme_request_finish(request, stream, std::strlen(kPage), "text/html");
    g_object_unref(stream);
}

// Each "create-web-view" request from the session gets back the one existing view, so the driver
// works in the window main opened.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Banc");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* automation = std::getenv("VANTREL_AUTOMATION");
    const bool automated = automation && std::strcmp(automation, "1") == 0;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "banc", on_bench_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "banc");
    // Automation is allowed only when VANTREL_AUTOMATION is exactly "1"; any other value or an
    // unset variable leaves it off.
    if (automated) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    // The view is told it is controlled by automation only in the automated case, matching the
    // context's permission above.
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                          automated, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(g_view, "banc://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
