/*
 * Maps a path to a Content-Type by a linear, ASCII case-insensitive lookup of its final extension
 * in a fixed table of thirty pairs. The default is application/octet-stream.
 */
#include "ota/content_type.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"

namespace vantrel::ota {

namespace {
// Every kind of file an interface bundle holds: pages, scripts and modules, style sheets,
// fonts (the PDF viewer's Type 1 fonts and binary character maps included), images,
// WebAssembly, data, documents and spell-check dictionaries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"apng", "image/apng"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pfb", "application/x-font-type1"},
    {"bcmap", "application/octet-stream"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"aff", "text/plain"},
    {"dic", "text/plain"},
    {"pdf", "application/pdf"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"bin", "application/octet-stream"},
}};
}  // namespace

std::string content_type_for(std::string_view path) {
    // Takes the text after the last '/', or the whole path when there is none; only '/' counts as
    // a separator, e.g. "a/b.JS" gives "b.JS".
    std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    // dot == 0 is a name such as ".env" that only begins with a dot, which counts as having no
    // extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    // A trailing dot leaves an empty extension, which matches no entry; "b.JS" gives "js", then
    // "text/javascript".
    const std::string extension = text::to_lower_ascii(name.substr(dot + 1));
    // The first match wins, but no key appears twice in the table, so entry order does not change
    // any result.
    for (const auto& [ext, type] : kTypes)
        if (extension == ext) return std::string(type);
    return "application/octet-stream";
}

}  // namespace vantrel::ota
