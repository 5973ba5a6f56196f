/*
 * Works out which mailbox name a DELETE must address, and deletes single folders or whole subtrees
 * on the caller's session. delete_target uses ID for the server's identity, folder_owner (GETACL
 * read through token) for owners, LIST for the owner's hierarchy and snapshot (STATUS) for
 * counters. It returns the folder's own name unless every check points to one path under
 * "/home/{owner}/". delete_folder_tree builds the subtree from inventory and checks its delimiter
 * with hierarchy_delimiter. It resolves every target first, then deletes in deletion_order,
 * re-listing before each DELETE and once after the last.
 */
#include "mail/imap_client/zimbra_delete.hpp"

#include <algorithm>
#include <set>

#include "imap/folder_names.hpp"
#include "imap/grammar.hpp"
#include "mail/imap_client/exchange.hpp"
#include "mail/imap_client/status.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::imap_client::folders::zimbra_delete {

namespace {

// Returned when a shared path cannot be split into a non-empty top folder and remainder, or when
// the top folder has a different owner from the folder itself.
constexpr std::string_view kAmbiguousShare = "Origine du partage Zimbra ambiguë : aucune suppression effectuée";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_white(char32_t c) { return unicode::is_white_space(c); }

// The text without the Unicode white space at its front.
std::string_view skip_white(std::string_view s) {
    // The offset advances by whole code points, so the result never cuts a UTF-8 sequence; white
    // space here means Unicode white space, not only ASCII.
    size_t offset = 0;
    bool done = false;
    unicode::for_each_char(s, [&](char32_t c, std::string_view bytes) {
        if (done) return;
        if (!is_white(c)) {
            done = true;
            return;
        }
        offset += bytes.size();
    });
    return s.substr(offset);
}

// The owner is pasted into "/home/{owner}/" and into a LIST pattern. An empty id disqualifies it,
// as do space, control characters, Unicode white space, the delimiter "/" and the LIST wildcards
// "%" and "*".
bool acceptable_owner(std::string_view id) {
    if (id.empty()) return false;
    bool ok = true;
    unicode::for_each_char(id, [&](char32_t c, std::string_view) {
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_white(c) || c == '/' || c == '%' || c == '*') ok = false;
    });
    return ok;
}

struct Identity {
    std::optional<std::string> name, user;
};

// The server's name and user from its ID answer; nothing when it cannot be read as one.
std::optional<Identity> read_identity(std::string_view answer) {
    // Only the first "* ID " line is read. "* ID NIL" or an unclosed list gives nothing. Keys
    // match in any case, and keys other than name and user are skipped. ("name" "Zimbra" "version"
    // "9") gives name "Zimbra" and no user.
    if (!text::valid_utf8(answer)) return std::nullopt;
    for (const auto line : exchange::lines(answer)) {
        if (!starts_with(line, "* ID ")) continue;
        std::string_view rest = text::trim(line.substr(5));
        if (rest.empty() || rest.front() != '(') return std::nullopt;
        rest.remove_prefix(1);
        Identity identity;
        for (;;) {
            rest = skip_white(rest);
            if (!rest.empty() && rest.front() == ')') return identity;
            auto key = token(rest);
            if (!key) return std::nullopt;
            auto value = token(key->second);
            if (!value) return std::nullopt;
            const std::string lower = text::to_lower_ascii(key->first);
            if (lower == "name") identity.name = value->first;
            else if (lower == "user") identity.user = value->first;
            rest = value->second;
        }
    }
    return std::nullopt;
}

// The name must go on past `of` with the delimiter and at least one more byte. With "/", "A/B" is
// below "A", but "AB" and "A/" are not.
bool is_descendant(std::string_view name, std::string_view of, std::string_view delimiter) {
    return name.size() > of.size() + delimiter.size() && starts_with(name, of) &&
           name.substr(of.size(), delimiter.size()) == delimiter;
}

bool listed(const std::vector<tree::Folder>& inventory, std::string_view name) {
    return std::any_of(inventory.begin(), inventory.end(), [&](const tree::Folder& f) { return f.name == name; });
}

bool descendant_listed(const std::vector<tree::Folder>& inventory, std::string_view of, std::string_view delimiter) {
    return std::any_of(inventory.begin(), inventory.end(),
                       [&](const tree::Folder& f) { return is_descendant(f.name, of, delimiter); });
}

// Only the path's own entry and its descendants vote, each judged by its own delimiter. No vote
// gives "/". One non-empty delimiter without control characters is used. Two different ones, such
// as "." and "/", or an empty one, refuse the deletion.
Result<std::string> hierarchy_delimiter(const std::vector<tree::Folder>& inventory, std::string_view path) {
    std::set<std::string> seen;
    for (const auto& f : inventory) {
        if (!f.delimiter) continue;
        const bool own = f.name == path;
        const bool below = !f.delimiter->empty() && is_descendant(f.name, path, *f.delimiter);
        if (own || below) seen.insert(*f.delimiter);
    }
    if (seen.empty()) return std::string("/");
    if (seen.size() == 1 && !seen.begin()->empty() && !has_control_character(*seen.begin())) return *seen.begin();
    return err("Hiérarchie IMAP ambiguë : aucune suppression effectuée");
}

}  // namespace

// Inside quotes, a backslash takes the next byte as it is, and a quote that never closes gives
// nothing. A bare item ends at Unicode white space or ")". An empty item, as when the text starts
// with ")", gives nothing, and so does a literal starting with "{".
std::optional<std::pair<std::string, std::string_view>> token(std::string_view text) {
    text = skip_white(text);
    if (text.empty()) return std::nullopt;
    if (text.front() == '"') {
        std::string value;
        for (size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                if (++i == text.size()) return std::nullopt;
                value.push_back(text[i]);
            } else if (text[i] == '"') {
                return std::make_pair(std::move(value), text.substr(i + 1));
            } else {
                value.push_back(text[i]);
            }
        }
        return std::nullopt;
    }
    size_t end = 0;
    bool stop = false;
    unicode::for_each_char(text, [&](char32_t c, std::string_view bytes) {
        if (stop) return;
        if (is_white(c) || c == ')') {
            stop = true;
            return;
        }
        end += bytes.size();
    });
    if (end == 0 || text.front() == '{') return std::nullopt;
    return std::make_pair(std::string(text.substr(0, end)), text.substr(end));
}

bool has_control_character(std::string_view text) {
    bool found = false;
    unicode::for_each_char(text, [&](char32_t c, std::string_view) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) found = true;
    });
    return found;
}

Result<std::string> folder_owner(imap::Session& session, std::string_view name) {
    auto answer = session.run_command_and_read_identity_response("GETACL " + session::quote_mailbox(name));
    if (!answer) return err("GETACL: " + answer.error().display());
    if (!text::valid_utf8(answer.value())) return err("GETACL invalide");
    // Only "* ACL" lines whose unquoted mailbox equals the asked name byte for byte count, and
    // each needs an identifier followed by a rights item. The owner is the first identifier, in
    // answer order, that acceptable_owner allows.
    for (const auto line : exchange::lines(answer.value())) {
        if (!starts_with(line, "* ACL ")) continue;
        auto mailbox = token(line.substr(6));
        if (!mailbox || mailbox->first != name) continue;
        auto identifier = token(mailbox->second);
        if (!identifier) continue;
        auto rights = token(identifier->second);
        if (!rights) continue;
        if (acceptable_owner(identifier->first)) return identifier->first;
    }
    return err("Propriétaire Zimbra introuvable : aucune suppression effectuée");
}

Result<Snapshot> snapshot(imap::Session& session, std::string_view name) {
    auto answer = status::read_status(session, name, "(MESSAGES UIDNEXT UIDVALIDITY)");
    if (!answer) return err("STATUS: " + answer.error().display());
    const std::string quoted = session::quote_mailbox(name);
    // The STATUS answer may name the mailbox raw or as quoted by the session; the quoted form
    // without its first and last character covers the second case.
    const std::string_view unquoted = std::string_view(quoted).substr(1, quoted.size() - 2);
    std::optional<Snapshot> found;
    std::string_view data = answer.value();
    imap::Arena arena;
    // Every response must parse completely. A second STATUS for the same mailbox, or one missing
    // MESSAGES, UIDNEXT or UIDVALIDITY, is refused rather than guessed.
    while (!data.empty()) {
        auto outcome = imap::grammar::parse_response(data, arena);
        if (outcome.state != imap::grammar::Outcome::State::Complete) return err("STATUS invalide");
        data.remove_prefix(outcome.consumed);
        const imap::Response& r = outcome.response;
        if (r.kind != imap::Response::Kind::Status || (r.mailbox != name && r.mailbox != unquoted)) continue;
        if (found) return err("STATUS ambigu");
        std::optional<uint64_t> messages, uidnext, uidvalidity;
        for (const auto& item : r.status_items) {
            const std::string attribute = text::to_lower_ascii(item.name);
            if (attribute == "messages") messages = item.value;
            else if (attribute == "uidnext") uidnext = item.value;
            else if (attribute == "uidvalidity") uidvalidity = item.value;
        }
        if (!messages) return err("MESSAGES absent");
        if (!uidnext) return err("UIDNEXT absent");
        if (!uidvalidity) return err("UIDVALIDITY absent");
        found = Snapshot{static_cast<uint32_t>(*messages), static_cast<uint32_t>(*uidnext),
                         static_cast<uint32_t>(*uidvalidity)};
    }
    if (!found) return err("STATUS du dossier absent");
    return *found;
}

Result<std::string> delete_target(imap::Session& session, std::string_view name) {
    const std::string own(name);
    if (has_control_character(name)) return err("Chemin IMAP invalide");
    // A name already under "/home/" is taken as an owner path and returned unchanged.
    if (name.size() >= 6 && starts_with(name, "/home/")) return own;
    auto id = session.run_command_and_read_identity_response("ID NIL");
    if (!id) {
        using imap::error::Kind;
        // A server that answers ID with NO or BAD is not treated as Zimbra, so the folder's own
        // name is used; any other failure stops the deletion.
        if (id.error().kind == Kind::No || id.error().kind == Kind::Bad) return own;
        return err("ID: " + id.error().display());
    }
    const auto identity = read_identity(id.value());
    if (!identity || !identity->name || identity->name->size() != 6 || text::to_lower_ascii(*identity->name) != "zimbra")
        return own;
    auto owner = folder_owner(session, name);
    if (!owner) return Error{owner.error()};
    // When the logged-in user owns the folder, its own name is already the right target.
    if (identity->user && *identity->user == owner.value()) return own;
    const size_t slash = name.find('/');
    // A name without "/" is a top-level folder and is deleted under its own name.
    if (slash == std::string_view::npos) return own;
    const std::string_view top = name.substr(0, slash);
    const std::string_view remainder = name.substr(slash + 1);
    if (top.empty() || remainder.empty()) return err(std::string(kAmbiguousShare));
    auto top_owner = folder_owner(session, top);
    if (!top_owner) return Error{top_owner.error()};
    if (top_owner.value() != owner.value()) return err(std::string(kAmbiguousShare));
    // Take "Equipe/Rapports", owned by o1, with o1 also owning "Equipe": the prefix is "/home/o1/"
    // and the suffix "/Rapports". "/home/o1/Equipe/Rapports" alone is accepted, but if
    // "/home/o1/Autre/Rapports" is also listed there are two candidates and the call refuses.
    const std::string prefix = text::fill("/home/{}/", {owner.value()});
    const std::string suffix = "/" + std::string(remainder);
    auto listed_names = session.list(std::string_view(""), session::quote_mailbox(prefix + "*"));
    if (!listed_names) return err("LIST propriétaire: " + listed_names.error().display());
    std::set<std::string> candidates;
    for (const auto& n : *listed_names.value())
        if (n.delimiter && *n.delimiter == "/" && starts_with(n.name, prefix) && ends_with(n.name, suffix))
            candidates.insert(std::string(n.name));
    if (candidates.size() != 1)
        return err("Chemin propriétaire Zimbra absent ou ambigu : aucune suppression effectuée");
    const std::string candidate = *candidates.begin();
    // Both names must report equal MESSAGES, UIDNEXT and UIDVALIDITY before the owner path is
    // given out.
    auto seen_here = snapshot(session, name);
    if (!seen_here) return Error{seen_here.error()};
    auto seen_there = snapshot(session, candidate);
    if (!seen_there) return Error{seen_there.error()};
    if (!(seen_here.value() == seen_there.value()))
        return err("Le dossier Zimbra a changé : aucune suppression effectuée");
    return candidate;
}

Result<Unit> delete_folder(imap::Session& session, std::string_view name) {
    auto target = delete_target(session, name);
    if (!target) return Error{target.error()};
    if (auto deleted = session.delete_mailbox(target.value()); !deleted) return err(deleted.error().display());
    return Unit{};
}

namespace tree {

Result<std::vector<Folder>> inventory(imap::Session& session) {
    auto names = session.list(std::string_view(""), std::string_view("*"));
    if (!names) return err("LIST avant/après suppression: " + names.error().display());
    std::vector<Folder> out;
    for (const auto& n : *names.value())
        out.push_back(Folder{std::string(n.name), n.delimiter ? std::optional<std::string>(*n.delimiter) : std::nullopt});
    return out;
}

// A descendant is always longer than its ancestor, so longer names first puts children before
// parents: "A", "A/B/C", "A/B" becomes "A/B/C", "A/B", "A". Equal names end up side by side, so
// unique keeps one of each.
std::vector<Folder> deletion_order(std::vector<Folder> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const Folder& a, const Folder& b) {
        if (a.name.size() != b.name.size()) return a.name.size() > b.name.size();
        return a.name < b.name;
    });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const Folder& a, const Folder& b) { return a.name == b.name; }),
                  entries.end());
    return entries;
}

Result<Unit> delete_folder_tree(imap::Session& session, std::string_view path, bool recursive) {
    // INBOX is matched in any case through its exact five bytes.
    if (text::trim(path).empty() || (path.size() == 5 && text::to_lower_ascii(path) == "inbox") ||
        has_control_character(path))
        return err("Dossier protégé ou chemin IMAP invalide");
    auto before = inventory(session);
    if (!before) return Error{before.error()};
    auto delimiter = hierarchy_delimiter(before.value(), path);
    if (!delimiter) return Error{delimiter.error()};
    const std::string& d = delimiter.value();
    std::vector<Folder> subtree;
    // The path itself may be missing from the listing while descendants are present; the subtree
    // is empty only when neither is listed.
    for (const auto& f : before.value())
        if (f.name == path || is_descendant(f.name, path, d)) subtree.push_back(f);
    if (subtree.empty()) return err("Dossier absent du LIST : aucune suppression effectuée");
    const bool has_subfolders =
        std::any_of(subtree.begin(), subtree.end(), [&](const Folder& f) { return f.name != path; });
    if (has_subfolders) {
        if (!recursive) return err("Le dossier contient des sous-dossiers : confirmation récursive nécessaire");
        // A subfolder whose delimiter differs from d, or is absent, refuses a recursive deletion
        // before any target is resolved.
        if (std::any_of(subtree.begin(), subtree.end(), [&](const Folder& f) { return f.delimiter != d; }))
            return err("Délimiteurs du sous-arbre incohérents : aucune suppression effectuée");
    }
    const std::vector<Folder> order = deletion_order(std::move(subtree));
    if (!has_subfolders) {
        if (auto deleted = delete_folder(session, path); !deleted) return deleted;
    } else {
        std::vector<std::pair<std::string, std::string>> plan;
        std::optional<std::string> top;
        // Every target is resolved before the first DELETE, so a refusal on any folder leaves the
        // whole tree untouched.
        for (const auto& f : order) {
            auto target = delete_target(session, f.name);
            if (!target) return Error{target.error()};
            // For path "A" and folder "A/B/C", below is "/B/C". The target must end with it. What
            // is left, "A" or an owner path such as "/home/o1/Equipe/A", must be the same root for
            // every folder. For the path itself, below is empty and the root is the whole target.
            const std::string_view below = std::string_view(f.name).substr(path.size());
            if (!ends_with(target.value(), below)) return err("Cible hors du sous-arbre validé");
            std::string root = target.value().substr(0, target.value().size() - below.size());
            if (!top) top = root;
            else if (*top != root) return err("Cibles propriétaires incohérentes : aucune suppression effectuée");
            plan.emplace_back(f.name, std::move(target).value());
        }
        for (const auto& [name, target] : plan) {
            // The tree is re-listed before each DELETE. A descendant that is still there, or newly
            // appeared, stops the walk; a folder that is already gone is skipped.
            auto now = inventory(session);
            if (!now) return Error{now.error()};
            if (descendant_listed(now.value(), name, d))
                return err("Un sous-dossier subsiste ou est apparu : suppression interrompue, actualisez les dossiers");
            if (!listed(now.value(), name)) continue;
            if (auto deleted = session.delete_mailbox(target); !deleted)
                return err("Suppression interrompue : " + deleted.error().display());
        }
    }
    // The final listing must show neither the path nor any descendant, whatever the individual
    // DELETEs answered.
    auto after = inventory(session);
    if (!after) return Error{after.error()};
    if (listed(after.value(), path) || descendant_listed(after.value(), path, d))
        return err("Suppression non confirmée : le dossier ou un sous-dossier est toujours présent");
    return Unit{};
}

}  // namespace tree
}  // namespace vantrel::imap_client::folders::zimbra_delete
