#include "ota/content_type.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"

namespace vantrel::ota {

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".apng", "image/apng"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".pfb", "application/x-font-type1"},
        {".bcmap", "application/octet-stream"},
        {".pdf", "application/pdf"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".aff", "text/plain; charset=utf-8"},
        {".dic", "text/plain; charset=utf-8"},
        {".bin", "application/octet-stream"},
    }};
    const std::string lower = text::to_lower_ascii(path);
    for (const auto& [ext, type] : kTypes)
        if (text::ends_with(lower, ext)) return std::string(type);
    return "application/octet-stream";
}

}  // namespace vantrel::ota
