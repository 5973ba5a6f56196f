/*
 * Decides which folders of the account can hold the archive copy of a sent mail, and performs its
 * APPEND. SentScope checks its root and maps a folder name to its leaf name. Its JSON form is read
 * with the role checked before schoolRoot. append_archive normalises line ends, appends the
 * message with \Seen, and maps a failure to either a server refusal or an unknown outcome.
 */
#include "mail/imap_client/sent_archive.hpp"

#include "util/json_record.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client {

using operation_contract::EffectOutcome;

namespace {
constexpr std::string_view kViewPrefix = "__ECOLE__/";
}

bool SentScope::root_valid() const {
    // "a/" is valid, while "/" (one byte) and "a" (no trailing slash) are not.
    return school_root.size() >= 2 && text::ends_with(school_root, "/") && !text::starts_with(school_root, kViewPrefix);
}

std::optional<std::string> SentScope::leaf(std::string_view folder) const {
    if (!root_valid()) return std::nullopt;
    const bool under_root = text::starts_with(folder, school_root);
    // Personal keeps the full name of any folder outside the root: with root "S/", "Sent" gives
    // "Sent" and "S/Sent" gives nothing.
    if (role == Role::Personal) {
        if (under_root) return std::nullopt;
        return std::string(folder);
    }
    if (!under_root) return std::nullopt;
    const std::string_view rest = folder.substr(school_root.size());
    // School takes only one level under the root: with root "S/", "S/Sent" gives "Sent", while
    // "S/" itself and "S/a/b" give nothing.
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(rest);
}

void from_json(const nlohmann::json& j, SentScope& out) {
    using json_record::ShapeError;
    if (!j.is_object()) throw ShapeError{json_record::invalid_type(j, "internally tagged enum SentScope")};
    auto role = j.find("role");
    if (role == j.end()) throw ShapeError{"missing field `role`"};
    if (!role->is_string()) throw ShapeError{json_record::invalid_type(*role, "variant identifier")};
    const std::string name = role->get<std::string>();
    SentScope scope;
    if (name == "school") scope.role = SentScope::Role::School;
    else if (name == "personal") scope.role = SentScope::Role::Personal;
    else throw ShapeError{"unknown variant `" + name + "`, expected `school` or `personal`"};
    auto root = j.find("schoolRoot");
    if (root == j.end()) throw ShapeError{"missing field `schoolRoot`"};
    auto text = json_record::string_value(*root);
    if (!text) throw ShapeError{text.error()};
    scope.school_root = std::move(text).value();
    out = std::move(scope);
}

nlohmann::ordered_json to_json(const SentScope& scope) {
    nlohmann::ordered_json j;
    j["role"] = scope.role == SentScope::Role::School ? "school" : "personal";
    j["schoolRoot"] = scope.school_root;
    return j;
}

namespace sent_archive {

std::string normalize_crlf(std::string_view bytes) {
    bool clean = true;
    // A first scan checks that every CR has an LF after it and every LF has a CR before it; if so,
    // the bytes are copied unchanged without a rewrite.
    for (size_t i = 0; i < bytes.size() && clean; ++i) {
        if (bytes[i] == '\r') clean = i + 1 < bytes.size() && bytes[i + 1] == '\n';
        else if (bytes[i] == '\n') clean = i > 0 && bytes[i - 1] == '\r';
    }
    if (clean) return std::string(bytes);
    std::string out;
    // Adds about one byte per 32 input bytes for inserted CRs; the string still grows past that if
    // needed.
    out.reserve(bytes.size() + bytes.size() / 32 + 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            out += "\r\n";
            // The LF of an existing pair is skipped so the pair is written once: "a\r\nb" stays as
            // is, while "a\rb" and "a\nb" both become "a\r\nb".
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

EffectOutcome append_failure_outcome(const imap::error::Error& error) {
    using imap::error::Kind;
    switch (error.kind) {
        case Kind::No:
        case Kind::Bad:
        case Kind::Append: return EffectOutcome::Rejected;
        // Any other kind, such as a lost connection, leaves it open whether the server stored the
        // copy.
        default: return EffectOutcome::Unknown;
    }
}

ArchiveResult<std::string> append_archive(imap::Session& session, std::string_view folder, std::string_view message) {
    const std::string bytes = normalize_crlf(message);
    const std::vector<imap::Flag> flags{imap::Flag::from("\\Seen")};
    auto r = session.append_internal(folder, bytes, flags, std::nullopt, false);
    if (!r) {
        const auto& e = r.error();
        return archive_failure(text::fill("APPEND {}: {}", {folder, e.display()}), std::string(folder),
                               append_failure_outcome(e));
    }
    return std::string(folder);
}

}  // namespace sent_archive

}  // namespace vantrel::imap_client
