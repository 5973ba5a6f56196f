/*
 * Finds an account's Sent folder from a LIST of every folder and appends messages there or to a
 * named folder over a dedicated session. The root pick takes the first selectable folder flagged
 * \Sent. Otherwise it takes the best-ranked known name after modified UTF-7 decoding. The scoped
 * pick looks only at folders the scope yields a leaf for. The append functions log in, act, then
 * send LOGOUT and ignore its result.
 */
#include "mail/imap_client/detect_school.hpp"

#include <algorithm>

#include "imap/utf7.hpp"
#include "mail/imap_client/connect.hpp"
#include "mail/imap_client/diagnostics.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::detect_school {

using operation_contract::EffectOutcome;

namespace {

Result<std::vector<ListedFolder>> list_all(imap::Session& session) {
    // An empty reference and "*" list every folder at every level.
    auto names = session.list(std::string_view(""), std::string_view("*"));
    if (!names)
        return err(text::fill("Détection Envoyés impossible [phase=list kind={}]",
                              {diagnostics::failure_kind(names.error())}));
    return listed_folders(*names.value());
}

// The rank of a decoded name among `known` (ASCII case ignored), or none.
std::optional<size_t> rank_of(std::string_view decoded, const std::vector<std::string_view>& known) {
    // Both sides are ASCII lower-cased, so "SENT" matches "Sent" but non-ASCII letters must match
    // exactly; the index returned is the rank.
    const std::string lowered = text::to_lower_ascii(decoded);
    for (size_t i = 0; i < known.size(); ++i)
        if (lowered == text::to_lower_ascii(known[i])) return i;
    return std::nullopt;
}

ArchiveResult<std::string> not_attempted(std::string message) {
    return archive_failure(std::move(message), std::nullopt, EffectOutcome::NotAttempted);
}

}  // namespace

const std::vector<std::string_view>& account_sent_names() {
    // The position in this list is the rank, so earlier names win; this list ranks "00_sent" last.
    static const std::vector<std::string_view> names{"Sent",           "Sent Items", "Sent Messages",
                                                     "Envoyés",        "Envoyes",    "Eléments envoyés",
                                                     "INBOX/Sent",     "INBOX/Envoyés", "00_sent"};
    return names;
}

const std::vector<std::string_view>& scope_sent_names() {
    // Same names as account_sent_names but ranked differently: "00_sent" comes before the
    // INBOX-prefixed names.
    static const std::vector<std::string_view> names{"Sent",    "Sent Items", "Sent Messages",
                                                     "Envoyés", "Envoyes",    "Eléments envoyés",
                                                     "00_sent", "INBOX/Sent", "INBOX/Envoyés"};
    return names;
}

std::vector<ListedFolder> listed_folders(const std::vector<imap::Name>& names) {
    std::vector<ListedFolder> out;
    for (const auto& name : names) {
        ListedFolder entry{std::string(name.name), false, false};
        for (const auto& a : name.attributes) {
            // The \Sent flag arrives as a custom attribute and is compared lower-cased.
            if (a.kind == imap::NameAttribute::Kind::NoSelect) entry.no_select = true;
            else if (a.kind == imap::NameAttribute::Kind::Custom && text::to_lower_ascii(a.custom) == "\\sent")
                entry.declared_sent = true;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::string> pick_root_sent(const std::vector<ListedFolder>& folders) {
    // A selectable folder flagged \Sent wins outright; the first one in server order is taken.
    for (const auto& f : folders)
        if (!f.no_select && f.declared_sent) return f.wire;
    std::optional<size_t> best_rank;
    std::optional<std::string> best;
    for (const auto& f : folders) {
        if (f.no_select) continue;
        const auto rank = rank_of(imap_utf7::decode_imap_utf7(f.wire), account_sent_names());
        // Ties keep the earlier folder, since only a strictly better rank replaces it. Example:
        // "Envoyés" (rank 3) is replaced by a later "Sent" (rank 0).
        if (rank && (!best_rank || *rank < *best_rank)) {
            best_rank = rank;
            best = f.wire;
        }
    }
    return best;
}

Result<std::string> pick_scoped_sent(const std::vector<ListedFolder>& folders, const SentScope& scope) {
    if (!scope.root_valid()) return err("Racine des Envoyés de la boîte école inconnue");
    struct Candidate {
        std::string wire, compared;
        bool declared_sent;
    };
    std::vector<Candidate> candidates;
    for (const auto& f : folders) {
        if (f.no_select) continue;
        // Only folders under the scope's root give a leaf; the leaf, decoded, is what gets
        // compared with the known names.
        if (auto leaf = scope.leaf(f.wire))
            candidates.push_back({f.wire, imap_utf7::decode_imap_utf7(*leaf), f.declared_sent});
    }
    const auto declared = std::count_if(candidates.begin(), candidates.end(), [](const auto& c) { return c.declared_sent; });
    // Two or more flagged folders are an error instead of a guess.
    if (declared > 1) return err("Plusieurs dossiers Envoyés déclarés dans la boîte cible");
    if (declared == 1)
        return std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return c.declared_sent; })->wire;
    // The outer loop runs over known names, so name rank decides and server order only breaks
    // ties. Example: candidates "Envoyés" then "Sent" yield "Sent".
    for (const auto known : scope_sent_names())
        for (const auto& c : candidates)
            if (rank_of(c.compared, {known})) return c.wire;
    return err(scope.role == SentScope::Role::School ? "Dossier Envoyés de la boîte école introuvable"
                                                     : "Dossier Envoyés nominatif introuvable");
}

Result<std::optional<std::string>> detect_root_sent_folder(imap::Session& session) {
    auto folders = list_all(session);
    if (!folders) return err(folders.error());
    return pick_root_sent(folders.value());
}

Result<std::string> detect_scoped_sent_folder(imap::Session& session, const SentScope& scope) {
    // A root that matches no server folder is refused before anything is sent.
    if (!scope.root_valid()) return err("Racine des Envoyés de la boîte école inconnue");
    auto folders = list_all(session);
    if (!folders) return err(folders.error());
    return pick_scoped_sent(folders.value(), scope);
}

void logout_quietly(imap::Session& session) { (void)session.run_command_and_check_ok("LOGOUT"); }

ArchiveResult<std::string> append_to_sent(std::string_view login, std::string_view password, std::string_view message) {
    auto opened = session::login(login, password);
    if (!opened) return not_attempted(opened.error());
    imap::Session& s = opened.value();
    auto found = detect_root_sent_folder(s);
    // A failed LIST reports its own error; a LIST with no match reports that no Sent folder was
    // found.
    if (!found || !found.value()) {
        logout_quietly(s);
        return not_attempted(found ? std::string("Dossier Envoyés introuvable") : found.error());
    }
    auto appended = sent_archive::append_archive(s, *found.value(), message);
    logout_quietly(s);
    return appended;
}

ArchiveResult<std::string> append_to_folder(std::string_view login, std::string_view password,
                                            std::string_view message, std::string_view folder) {
    auto opened = session::login(login, password);
    if (!opened) return not_attempted(opened.error());
    imap::Session& s = opened.value();
    (void)s.create(folder);
    auto appended = sent_archive::append_archive(s, folder, message);
    logout_quietly(s);
    return appended;
}

}  // namespace vantrel::imap_client::detect_school
