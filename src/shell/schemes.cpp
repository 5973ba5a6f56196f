/*
 * Serves the interface and asset URI schemes of the web view by handing each request to an
 * asynchronous server and answering on the event-loop thread. answer_later keeps the WebKit
 * request alive while the server works. read_request copies the request into an http::Request, and
 * finish turns the http::Response into a WebKit response. register_schemes installs both handlers
 * and marks both schemes secure and CORS-enabled.
 */
#include "shell/schemes.hpp"

#include <libsoup/soup.h>

#include <string>

#include "ota/asset_bridge.hpp"
#include "asset_protocol/asset_protocol.hpp"
#include "config/app_config.hpp"
#include "http/message.hpp"
#include "shell/main_thread.hpp"
#include "util/text.hpp"

namespace vantrel::shell {

namespace {

// Copies method, URI and every header. Headers are appended in the order soup reports them, so
// repeated names are kept as separate entries; a missing method leaves the default of
// http::Request.
http::Request read_request(WebKitURISchemeRequest* request) {
    http::Request out;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
    out.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer data) {
                static_cast<http::Headers*>(data)->emplace_back(name, value);
            },
            &out.headers);
    }
    return out;
}

// The body is copied into GBytes and exposed as a memory stream with its exact length. Each header
// is forwarded unchanged, and a Content-Type header, matched case-insensitively, also sets the
// response's content type.
void finish(WebKitURISchemeRequest* request, const http::Response& response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        if (text::to_lower_ascii(name) == "content-type")
            webkit_uri_scheme_response_set_content_type(reply, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, reply);
    // After finishing, WebKit holds its own references, so the local ones on reply, stream and
    // bytes are dropped.
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Hands one request to its server (which works off this thread) and answers it on the
// event-loop thread.
template <class ServeAsync>
void answer_later(WebKitURISchemeRequest* request, ServeAsync serve_async) {
    // The extra reference keeps the request alive until the response is posted; it is released
    // only after finish runs on the event-loop thread.
    g_object_ref(request);
    serve_async(read_request(request), [request](http::Response response) {
        // The server's callback may run on any thread, while WebKit objects must be finished on
        // the event-loop thread.
        post_to_main([request, response = std::move(response)] {
            finish(request, response);
            g_object_unref(request);
        });
    });
}

void on_ui_request(WebKitURISchemeRequest* request, gpointer) { answer_later(request, asset_bridge::serve_async); }

void on_asset_request(WebKitURISchemeRequest* request, gpointer) { answer_later(request, asset_protocol::handle_async); }

}  // namespace

// Both handlers take no user data. Declaring the schemes secure and CORS-enabled lets pages from
// one scheme fetch from the other.
void register_schemes(WebKitWebContext* context) {
    const std::string ui(config::kUiScheme), asset(config::kAssetScheme);
    webkit_web_context_register_uri_scheme(context, ui.c_str(), on_ui_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, asset.c_str(), on_asset_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const auto& scheme : {ui, asset}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
}

}  // namespace vantrel::shell
