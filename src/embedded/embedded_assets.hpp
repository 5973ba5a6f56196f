// The interface bundle carried inside the executable: every file of the interface's build,
// brotli-compressed and keyed by its path with a leading "/", with the content-security
// hashes of its scripts. The table is generated at build time by tools/embed_assets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::embedded {

struct CspHash {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string source;  // "'sha256-…'"
    bool operator==(const CspHash&) const = default;
};

// A path in the bundle; always begins with "/" (added when missing).
class AssetKey {
public:
    explicit AssetKey(std::string_view path);
    const std::string& str() const { return path_; }
    bool operator==(const AssetKey&) const = default;

private:
    std::string path_;
};

// The layout of the generated table.
struct RawEntry {
    const char* key;
    uint64_t offset;  // into the compressed blob
    uint64_t length;
};
struct RawPageHashes {
    const char* key;
    const char* const* script_hashes;
    size_t count;
};
struct RawTable {
    const RawEntry* entries;
    size_t entry_count;
    const unsigned char* blob;
    const char* const* script_hashes;
    size_t script_hash_count;
    const RawPageHashes* pages;
    size_t page_count;
};

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(RawTable table) : t_(table) {}

    // The decompressed content of exactly this key; nothing when absent or undecodable.
    std::optional<std::string> get(const AssetKey& key) const;
    // The hashes of every script of the bundle, then those of the page's inline elements.
    std::vector<CspHash> csp_hashes(const AssetKey& key) const;
    // Every key with its compressed content, in table order.
    void iter(const std::function<void(std::string_view key, std::span<const unsigned char> compressed)>& f) const;
    bool contains(const AssetKey& key) const { return find(key.str()) != nullptr; }
    size_t size() const { return t_.entry_count; }

private:
    const RawEntry* find(std::string_view key) const;
    RawTable t_;
};

// The bundle compiled into this executable.
const EmbeddedAssets& assets();

// Decompresses one brotli stream; nothing when it is not a valid stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// The key that answers a request path: the path, then path + ".html", then
// path + "/index.html", then "index.html". Nothing only when even "index.html" is absent.
std::optional<AssetKey> resolve_request_path(const EmbeddedAssets& assets, std::string_view request_path);

}  // namespace vantrel::embedded
