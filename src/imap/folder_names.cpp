/*
 * Converts folder names for the wire and for command lines, and lists the selectable folders.
 * Names from LIST are kept in wire form and are not decoded.
 */
#include "imap/folder_names.hpp"

#include <algorithm>

#include "imap/utf7.hpp"

namespace vantrel::imap_client::session {

std::string quote_mailbox(std::string_view name) { return imap::client::quoted(name); }

std::string wire_mailbox_path(std::string_view path) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        // A segment counts as wire form when decoding it and encoding it again gives back the same
        // bytes. Otherwise its text is encoded.
        const std::string round_trip = imap_utf7::encode_imap_utf7(imap_utf7::decode_imap_utf7(segment));
        out += round_trip == segment ? std::string(segment) : imap_utf7::encode_imap_utf7(segment);
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

Result<std::vector<std::string>> list_folders(imap::Session& session) {
    // An empty reference with "*" asks for every mailbox at any depth.
    auto names = session.list(std::string_view(""), std::string_view("*"));
    if (!names) return err("LIST: " + names.error().display());
    std::vector<std::string> folders;
    for (const auto& name : *names.value()) {
        const bool no_select = std::any_of(name.attributes.begin(), name.attributes.end(), [](const auto& a) {
            return a.kind == imap::NameAttribute::Kind::NoSelect;
        });
        // Each name is copied into a std::string, so the result does not depend on the listing's
        // storage.
        if (!no_select) folders.emplace_back(name.name);
    }
    std::stable_sort(folders.begin(), folders.end());
    return folders;
}

}  // namespace vantrel::imap_client::session
