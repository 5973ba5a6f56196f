// ZIP archives made in memory for the tests (libzip), and the small edits that make the
// archives a well-behaved writer never produces: a declared size that lies.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test_support {

struct ZipEntry {
    std::string name;     // stored as given ("a/", "../x", "/abs", bytes that are not UTF-8)
    std::string content;  // ignored for a folder ("…/")
    bool store = false;   // no compression
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) throw std::runtime_error("zip: source");
    zip_source_keep(buffer);
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip: open");
    for (const auto& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_GUESS);
        } else {
            zip_source_t* s = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
            index = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_GUESS);
            if (index >= 0 && e.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        if (index < 0) throw std::runtime_error(std::string("zip: add ") + zip_strerror(za));
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip: close");
    zip_stat_t st;
    zip_source_open(buffer);
    zip_source_stat(buffer, &st);
    std::string bytes(st.size, '\0');
    zip_source_read(buffer, bytes.data(), st.size);
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

namespace detail {
inline uint16_t u16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
inline void put_u32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace detail

// Declares `size` as the uncompressed size of entry `name`, in its local and central headers.
inline void patch_declared_size(std::string& zip, std::string_view name, uint32_t size) {
    int patched = 0;
    for (size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x03\x04") == 0 && at + 30 <= zip.size()) {
            const uint16_t n = detail::u16(zip, at + 26);
            if (std::string_view(zip).substr(at + 30, n) == name) detail::put_u32(zip, at + 22, size), ++patched;
        } else if (zip.compare(at, 4, "PK\x01\x02") == 0) {
            const uint16_t n = detail::u16(zip, at + 28);
            if (std::string_view(zip).substr(at + 46, n) == name) detail::put_u32(zip, at + 24, size), ++patched;
        }
    }
    if (patched != 2) throw std::runtime_error("zip: entry to patch not found");
}

// The files of a small complete interface bundle (index.html, a script, a style sheet, the
// build manifest), `extra` files besides.
inline std::vector<ZipEntry> bundle_entries(const std::string& version, size_t extra = 0) {
    std::vector<ZipEntry> entries = {
        {"index.html", "<!doctype html><title>maj " + version + "</title>"},
        {"assets/app.js", "export const from = 'maj " + version + "';"},
        {"assets/app.css", "body{}"},
        {".vite/manifest.json", R"({"index.html":{"file":"assets/app.js","isEntry":true,"css":["assets/app.css"]}})"},
    };
    for (size_t i = 0; i < extra; ++i)
        entries.push_back({"assets/extra/" + std::to_string(i) + ".txt", std::string(512, static_cast<char>('a' + i % 26))});
    return entries;
}

}  // namespace vantrel::test_support
