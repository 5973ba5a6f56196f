/*
 * Answers interface requests. handle decodes the path, derives the origin and asks served_bundle,
 * which picks the bundle once per process under the Ota mutex. With a disk bundle, from_disk tries
 * the file first; a disk failure, or no disk bundle, falls back to the embedded asset. Disk
 * failures and a missing embedded answer are reported to asset_incidents. Each response is built
 * by assemble, which refuses header values with control characters, and the result is the file or
 * a 404.
 */
#include "ota/protocol.hpp"

#include <cstdio>
#include <variant>

#include "asset_incidents/asset_incidents.hpp"
#include "config/app_config.hpp"
#include "ota/bundle.hpp"
#include "ota/bundle_files.hpp"
#include "ota/embedded_asset.hpp"
#include "util/text.hpp"

namespace vantrel::ota::protocol {

namespace fs = std::filesystem;

namespace {

// A header value that an HTTP response may carry: no control character but the tab.
bool header_value_ok(std::string_view value) {
    // Bytes below 0x20 except tab are refused, as is DEL; bytes 0x80 and above pass.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The response, or nothing when one of its header values cannot be sent.
std::optional<http::Response> assemble(std::string_view origin, std::string mime, const std::optional<std::string>& csp,
                                       std::string body) {
    http::Response response;
    // The request's origin is echoed back; origin_of gives "null" when none can be derived.
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    response.headers.emplace_back("Content-Type", std::move(mime));
    if (csp) response.headers.emplace_back("Content-Security-Policy", *csp);
    // Checked after every header is added, so one bad value, such as a policy with a newline,
    // refuses the whole response.
    for (const auto& [name, value] : response.headers)
        if (!header_value_ok(value)) return std::nullopt;
    response.body = std::move(body);
    return response;
}

// phase names the step that failed for incident reports; error carries an I/O error when there is
// one.
struct DiskFailure {
    std::string_view phase;
    std::optional<asset_incidents::IoError> error;
};

// One file of the disk bundle, or why it could not be served.
std::variant<http::Response, DiskFailure> from_disk(const fs::path& dir, std::string_view decoded,
                                                    std::string_view origin, const embedded::EmbeddedAssets& table) {
    std::string_view relative = decoded;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (relative.empty()) relative = "index.html";
    // The path is checked before any filesystem access, so a refused path never reaches the access
    // observer.
    if (!is_plain_relative(relative, /*allow_current=*/true)) return DiskFailure{"disk_missing", std::nullopt};
    const fs::path file = dir / std::string(relative);
    // A missing path and one that is not a regular file, such as a folder, both count as
    // disk_missing.
    if (!bundle_files::is_regular_file(file)) return DiskFailure{"disk_missing", std::nullopt};
    std::error_code error;
    auto bytes = bundle_files::read_whole(file, error);
    if (!bytes) return DiskFailure{"disk_read", asset_incidents::IoError::from(error)};
    // The type comes from the file name inside the bundle.
    std::string mime = mime_for(file.string());
    std::optional<std::string> csp;
    // A disk HTML page gets the policy computed for the embedded index.html, hashes and nonces
    // included, while its own bytes are sent unchanged.
    if (mime == "text/html")
        if (auto page = embedded_asset("index.html", table)) csp = page->csp;
    auto response = assemble(origin, std::move(mime), csp, std::move(*bytes));
    // A refused header is recorded as invalid input in the response_build phase.
    if (!response) return DiskFailure{"response_build", asset_incidents::IoError::invalid_input()};
    return std::move(*response);
}

// The folder and version of the bundle of this process, chosen by its first request.
ServedBundle served_bundle() {
    Ota& ota = managed();
    std::lock_guard guard(ota.mutex);
    // Chosen once while the mutex is held; each later request gets the same bundle until ota_reset
    // replaces it.
    if (!ota.served) ota.served = choose_for_process(config::policy_text(config::current().production_policy));
    return *ota.served;
}

}  // namespace

// Any configured policy text containing "nonce" makes the process serve the embedded bundle
// instead of a disk one, because disk pages get no nonces written into their bytes.
ServedBundle choose_for_process(std::string_view configured_csp) {
    ServedBundle choice = resolve_at_boot();
    if (choice.from_disk() && configured_csp.find("nonce") != std::string_view::npos) {
        std::fprintf(stderr, "[ota] CSP à nonce détectée : bundle disque ignoré, repli sur l'embarqué\n");
        return ServedBundle::embedded();
    }
    return choice;
}

std::string decoded_path(std::string_view uri) {
    // Query and fragment are cut first, so only the path is decoded afterward.
    uri = uri.substr(0, uri.find_first_of("?#"));
    const std::string page_origin = std::string(config::kUiOrigin);
    // A URI that starts with the interface origin keeps the rest as its path; any other goes
    // through http::uri_path. Decoding comes last, so an encoded "?" stays part of the path.
    const std::string raw = text::starts_with(uri, page_origin) ? std::string(uri.substr(page_origin.size()))
                                                                : http::uri_path(uri);
    return text::percent_decode(raw);
}

std::string origin_of(std::string_view uri) {
    const size_t colon = uri.find(':');
    if (colon == 0 || colon == std::string_view::npos || uri.substr(colon + 1, 2) != "//") return "null";
    const std::string_view scheme = uri.substr(0, colon);
    const std::string_view rest = uri.substr(colon + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string origin = std::string(scheme) + "://" + std::string(authority);
    // An empty authority, or one with control characters, also gives "null", so the result can
    // always be sent as a header value.
    if (authority.empty() || !header_value_ok(origin)) return "null";
    return origin;
}

// The 404 carries no Content-Security-Policy.
http::Response not_found(std::string_view origin) {
    return http::Response{404, {{"Access-Control-Allow-Origin", std::string(origin)}, {"Content-Type", "text/plain"}},
                          "asset introuvable"};
}

http::Response handle(const http::Request& request) { return handle(request, embedded::assets()); }

http::Response handle(const http::Request& request, const embedded::EmbeddedAssets& table) {
    const std::string decoded = decoded_path(request.uri);
    const std::string origin = origin_of(request.uri);
    const ServedBundle bundle = served_bundle();
    // The version is used only in incident reports.
    const std::string ui_version = bundle.version.value_or(embedded_version());

    std::optional<DiskFailure> failure;
    if (bundle.dir) {
        auto outcome = from_disk(*bundle.dir, decoded, origin, table);
        // A disk hit is returned at once; a failure is kept for the report.
        if (auto* served = std::get_if<http::Response>(&outcome)) return std::move(*served);
        failure = std::get<DiskFailure>(std::move(outcome));
    }

    auto asset = embedded_asset(decoded, table);
    // A disk failure is reported even when the embedded fallback succeeds; embedded_missing is the
    // phase only when no disk failure came first.
    if (failure || !asset)
        asset_incidents::observe(decoded, failure ? failure->phase : "embedded_missing",
                                 failure ? failure->error : std::nullopt, asset.has_value(), bundle.from_disk(),
                                 ui_version);
    if (!asset) return not_found(origin);
    auto response = assemble(origin, std::move(asset->mime), asset->csp, std::move(asset->bytes));
    // If the embedded asset's headers are refused, a 404 is sent without an incident report.
    return response ? std::move(*response) : not_found(origin);
}

}  // namespace vantrel::ota::protocol
