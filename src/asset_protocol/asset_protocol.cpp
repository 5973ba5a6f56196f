/*
 * Serves local files to the interface under the asset origin. handle percent-decodes the request
 * path, makes it canonical, checks it against the configured asset_scope patterns, then answers
 * with the whole file or one byte range. parse_range turns a single Range header into an inclusive
 * span, and tells an unsatisfiable range apart from a malformed one: the first gets 416, the
 * second is ignored and the whole file is sent. handle_async runs handle on the blocking pool from
 * a runtime task and answers 500 when that work fails. url_for builds the matching URL by encoding
 * the whole absolute path as one segment.
 */
#include "asset_protocol/asset_protocol.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>

#include "config/app_config.hpp"
#include "config/glob.hpp"
#include "bridge/permissions.hpp"
#include "ota/content_type.hpp"
#include "runtime/blocking.hpp"
#include "runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace vantrel::asset_protocol {

namespace fs = std::filesystem;

namespace {

http::Response plain(int status, std::string body) {
    return http::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// The scope is read from the current configuration on every call. A pattern whose variable cannot
// be resolved expands to an empty string and is skipped, so it never matches.
bool in_scope(const std::string& canonical) {
    for (const auto& pattern : config::current().asset_scope) {
        std::string expanded = permissions::expand_pattern(pattern);
        if (!expanded.empty() && glob::match_path(expanded, canonical)) return true;
    }
    return false;
}

struct Range {
    uint64_t first, last;  // inclusive
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; nothing when unsatisfiable or malformed
// (`malformed` tells which).
std::optional<Range> parse_range(std::string_view header, uint64_t size, bool& malformed) {
    malformed = false;
    // A header listing several ranges counts as malformed, so the file is served whole rather than
    // refused.
    if (!text::starts_with(header, "bytes=") || header.find(',') != std::string_view::npos) {
        malformed = true;
        return std::nullopt;
    }
    std::string_view spec = header.substr(6);
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
        malformed = true;
        return std::nullopt;
    }
    auto number = [](std::string_view s, uint64_t& out) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return !s.empty() && ec == std::errc() && p == s.data() + s.size();
    };
    uint64_t a = 0, b = 0;
    std::string_view left = spec.substr(0, dash), right = spec.substr(dash + 1);
    if (left.empty()) {
        if (!number(right, b) || b == 0) {
            malformed = !number(right, b);
            return std::nullopt;
        }
        // An empty file has no last bytes, so any suffix range on it is unsatisfiable.
        if (size == 0) return std::nullopt;
        return Range{b >= size ? 0 : size - b, size - 1};
    }
    // "bytes=100-50" is malformed and is ignored. With size 1000, "bytes=500-" gives {500, 999}
    // and "bytes=900-2000" is clipped to {900, 999}. A start at or past the end is unsatisfiable,
    // so every "a-" range on an empty file gets 416.
    if (!number(left, a) || (!right.empty() && !number(right, b)) || (!right.empty() && b < a)) {
        malformed = true;
        return std::nullopt;
    }
    if (a >= size) return std::nullopt;
    return Range{a, right.empty() ? size - 1 : std::min(b, size - 1)};
}

}  // namespace

std::string url_for(std::string_view absolute_path) {
    return std::string(config::kAssetOrigin) + "/" + text::percent_encode_segment(absolute_path);
}

http::Response handle(const http::Request& request) {
    std::string path = text::percent_decode(http::uri_path(request.uri));
    // The whole absolute path is one encoded segment after the host's "/".
    if (text::starts_with(path, "//")) path.erase(0, 1);
    // Relative paths and paths containing NUL are refused before the file system is touched.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return plain(403, "Forbidden");

    // The canonical form resolves ".." and symbolic links before the scope check. This matches the
    // canonical bases that expand_pattern puts into the patterns.
    const std::string canonical = permissions::canonical_for_scope(path).string();
    if (!in_scope(canonical)) return plain(403, "Forbidden");

    std::error_code ec;
    // Directories and other non-regular entries count as missing.
    if (!fs::is_regular_file(canonical, ec)) return plain(404, "Not Found");
    std::ifstream in(canonical, std::ios::binary);
    if (!in) return plain(404, "Not Found");
    const uint64_t size = fs::file_size(canonical, ec);
    if (ec) return plain(404, "Not Found");

    http::Response response;
    response.headers = {{"Content-Type", ota::content_type_for(canonical)}, {"Accept-Ranges", "bytes"}};
    uint64_t first = 0, count = size;
    if (auto range_header = request.header("Range")) {
        bool malformed = false;
        auto range = parse_range(*range_header, size, malformed);
        if (!range && !malformed) {
            response.status = 416;
            response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return response;
        }
        if (range) {
            response.status = 206;
            first = range->first;
            // The range is inclusive, so {800, 999} gives count 200 and "bytes 800-999/1000".
            count = range->last - range->first + 1;
            response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                               std::to_string(range->last) + "/" + std::to_string(size));
        }
    }
    response.body.resize(count);
    in.seekg(static_cast<std::streamoff>(first));
    in.read(response.body.data(), static_cast<std::streamsize>(count));
    // A short read, for example when the file shrank after its size was taken, is answered as
    // missing instead of sending a truncated body.
    if (static_cast<uint64_t>(in.gcount()) != count) return plain(404, "Not Found");
    response.headers.emplace_back("Content-Length", std::to_string(count));
    return response;
}

void handle_async(http::Request request, std::function<void(http::Response)> done) {
    runtime::spawn([request = std::move(request), done = std::move(done)] {
        auto outcome = blocking::run("asset_protocol", [&] { return handle(request); });
        done(outcome.ok() ? std::move(outcome).value() : http::Response{500, {}, "Asset unavailable"});
    });
}

}  // namespace vantrel::asset_protocol
