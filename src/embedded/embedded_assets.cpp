/*
 * Reads the generated table. Keys are found by linear scan with exact comparison, and each entry's
 * bytes, a slice of the shared blob, are brotli-decoded on every get.
 */
#include "embedded/embedded_assets.hpp"

#include <brotli/decode.h>

#include "util/text.hpp"

extern "C" const vantrel::embedded::RawTable vantrel_embedded_table;

namespace vantrel::embedded {

// Prefixes "/" when missing, so "index.html" and "/index.html" give the same key.
AssetKey::AssetKey(std::string_view path) : path_(text::starts_with(path, "/") ? std::string(path) : "/" + std::string(path)) {}

const RawEntry* EmbeddedAssets::find(std::string_view key) const {
    for (size_t i = 0; i < t_.entry_count; ++i)
        if (key == t_.entries[i].key) return &t_.entries[i];
    return nullptr;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    out.reserve(compressed.size());
    const uint8_t* next_in = compressed.data();
    size_t avail_in = compressed.size();
    uint8_t buffer[4096];
    BrotliDecoderResult r;
    // Decodes in 4 KiB steps, appending what each step wrote, for as long as the decoder asks for
    // more output room.
    do {
        uint8_t* next_out = buffer;
        size_t avail_out = sizeof buffer;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Fails on a truncated or corrupt stream, and also when bytes remain after the stream's end.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

std::optional<std::string> EmbeddedAssets::get(const AssetKey& key) const {
    const RawEntry* e = find(key.str());
    if (!e) return std::nullopt;
    return brotli_decompress(std::span<const unsigned char>(t_.blob + e->offset, e->length));
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(const AssetKey& key) const {
    std::vector<CspHash> out;
    // The bundle-wide script hashes come first for every key, then those of each page entry whose
    // key matches exactly.
    for (size_t i = 0; i < t_.script_hash_count; ++i) out.push_back({CspHash::Kind::Script, t_.script_hashes[i]});
    for (size_t p = 0; p < t_.page_count; ++p) {
        if (key.str() != t_.pages[p].key) continue;
        for (size_t i = 0; i < t_.pages[p].count; ++i)
            out.push_back({CspHash::Kind::Script, t_.pages[p].script_hashes[i]});
    }
    return out;
}

void EmbeddedAssets::iter(
    const std::function<void(std::string_view, std::span<const unsigned char>)>& f) const {
    for (size_t i = 0; i < t_.entry_count; ++i)
        f(t_.entries[i].key, std::span<const unsigned char>(t_.blob + t_.entries[i].offset, t_.entries[i].length));
}

const EmbeddedAssets& assets() {
    // Built once, on the first call, from the linked table.
    static const EmbeddedAssets bundle(vantrel_embedded_table);
    return bundle;
}

std::optional<AssetKey> resolve_request_path(const EmbeddedAssets& assets, std::string_view request_path) {
    std::string path(request_path);
    // One trailing slash is dropped before decoding, so "/docs/" and "/docs" resolve alike; "/"
    // becomes empty and then "index.html".
    if (text::ends_with(path, "/")) path.pop_back();
    path = text::percent_decode(path);
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);
    // For example "/docs" tries /docs, /docs.html and /docs/index.html, then the root /index.html
    // as the fallback for any unknown path.
    for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        AssetKey key(candidate);
        if (assets.contains(key)) return key;
    }
    return std::nullopt;
}

}  // namespace vantrel::embedded
