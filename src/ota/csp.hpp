// The Content-Security-Policy sent with an HTML page of the bundle: the configured policy
// with the bundle's script hashes (and the page's nonces) added to script-src.
#pragma once

#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "embedded/embedded_assets.hpp"

namespace vantrel::ota {

// The placeholder a page may carry where a fresh script nonce must go.
inline constexpr std::string_view kNoncePlaceholder = "__VANTREL_SCRIPT_NONCE__";

// Replaces every nonce placeholder of `html` by a fresh random number and returns the
// policy text for the page. Directives named in `keep_as_written` are never modified.
std::string page_policy(const config::Policy& policy, const std::vector<std::string>& keep_as_written, std::string& html,
                        const std::vector<embedded::CspHash>& hashes);

}  // namespace vantrel::ota
