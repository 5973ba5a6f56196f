/*
 * Turns a request path into an embedded file with its Content-Type. HTML pages also get a page
 * policy from the current configuration, which replaces nonce placeholders in the returned bytes.
 */
#include "ota/embedded_asset.hpp"

#include "config/app_config.hpp"
#include "ota/content_type.hpp"
#include "ota/csp.hpp"

namespace vantrel::ota {

std::optional<EmbeddedAsset> embedded_asset(std::string_view request_path, const embedded::EmbeddedAssets& table) {
    const auto key = embedded::resolve_request_path(table, request_path);
    if (!key) return std::nullopt;
    auto body = table.get(*key);
    if (!body) return std::nullopt;
    // The type comes from the resolved key, so the "index.html" fallback is served as HTML.
    EmbeddedAsset asset{std::move(*body), content_type_for(key->str()), std::nullopt};
    if (asset.mime == "text/html") {
        const auto& config = config::current();
        asset.csp = page_policy(config.production_policy, config.policy_keep_as_written, asset.bytes, table.csp_hashes(*key));
    }
    return asset;
}

}  // namespace vantrel::ota
