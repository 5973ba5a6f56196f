#include "ota/protocol.hpp"

#include "config/app_config.hpp"
#include "embedded/embedded_assets.hpp"
#include "ota/content_type.hpp"
#include "ota/csp.hpp"
#include "util/text.hpp"

namespace vantrel::ota::protocol {

http::Response handle(const http::Request& request) {
    const auto& bundle = embedded::assets();
    const auto key = embedded::resolve_request_path(bundle, http::uri_path(request.uri));
    std::optional<std::string> body;
    if (key) body = bundle.get(*key);
    if (!key || !body) return http::Response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Found"};

    http::Response response;
    response.headers.emplace_back("Content-Type", content_type_for(key->str()));
    if (text::ends_with(key->str(), ".html")) {
        const auto& config = config::current();
        const std::string policy =
            page_policy(config.production_policy, config.policy_keep_as_written, *body, bundle.csp_hashes(*key));
        response.headers.emplace_back("Content-Security-Policy", policy);
    }
    response.body = std::move(*body);
    return response;
}

}  // namespace vantrel::ota::protocol
