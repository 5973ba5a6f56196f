/*
 * Builds the identity key and the view folder of a stored mail, and checks the view prefix a
 * command was given. A prefix that normalize_view_prefix accepts is a single name without '/',
 * which view_folder_of then puts in front of the server folder.
 */
#include "mail/sync_bulk/view_folder.hpp"

#include "util/text.hpp"

namespace vantrel::sync_bulk {

std::string identity_key_for(const std::optional<std::string_view>& message_id, std::string_view uidvalidity,
                             std::string_view uid) {
    if (message_id) {
        const std::string_view trimmed = text::trim(*message_id);
        // A Message-ID made only of white space falls through to the synthetic key, so the key is
        // never empty.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return text::fill("syn:{}:{}", {uidvalidity, uid});
}

Result<std::optional<std::string>> normalize_view_prefix(const std::optional<std::string>& prefix) {
    if (!prefix) return std::optional<std::string>();
    std::string_view rest = text::trim(*prefix);
    if (rest.empty()) return std::optional<std::string>();
    auto refused = [&] {
        return err(text::fill("view_folder_prefix invalide (nom simple sans '/' attendu) : {}",
                              {text::quoted_literal(*prefix)}));
    };
    if (rest.ends_with('/')) {
        if (rest == "/") return refused();
        // Example: "Ecole/" becomes "Ecole", while "a/b/" still holds a '/' after the drop and is
        // refused below.
        rest.remove_suffix(1);
    }
    if (rest.find('/') != std::string_view::npos) return refused();
    return std::optional<std::string>(std::string(rest));
}

std::string view_folder_of(const std::optional<std::string>& prefix, std::string_view server_folder) {
    if (!prefix) return std::string(server_folder);
    // Example: prefix "__ECOLE__" and folder "INBOX" give "__ECOLE__/INBOX".
    return *prefix + "/" + std::string(server_folder);
}

}  // namespace vantrel::sync_bulk
