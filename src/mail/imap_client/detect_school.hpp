// The Sent folder of an account or of one of its two mailboxes (personal, or the school
// subtree under its root), chosen from one LIST: a folder the server declares \Sent, else the
// best-ranked known name. Names are compared decoded from modified UTF-7, ignoring ASCII case
// only; every name handed back is the wire form. And the two filings of a sent copy over a
// session of their own: into the detected Sent folder, or into a named folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/client.hpp"
#include "mail/imap_client/sent_archive.hpp"
#include "util/result.hpp"

namespace vantrel::imap_client::detect_school {

// Known Sent names, best first: for the account ("00_sent" last) and for a scope ("00_sent"
// seventh).
const std::vector<std::string_view>& account_sent_names();
const std::vector<std::string_view>& scope_sent_names();

// One listed folder: its wire name and the attributes detection reads.
struct ListedFolder {
    std::string wire;
    bool no_select = false;
    bool declared_sent = false;  // \Sent, in any ASCII case
};
std::vector<ListedFolder> listed_folders(const std::vector<imap::Name>& names);

// The choices of the two detections over a listing, in the server's order.
std::optional<std::string> pick_root_sent(const std::vector<ListedFolder>& folders);
Result<std::string> pick_scoped_sent(const std::vector<ListedFolder>& folders, const SentScope& scope);

// The account's top-level Sent folder, or none. Error "Détection Envoyés impossible
// [phase=list kind={}]" when the listing fails.
Result<std::optional<std::string>> detect_root_sent_folder(imap::Session& session);

// The scope's Sent folder. Errors: "Racine des Envoyés de la boîte école inconnue" (root not
// valid; nothing is sent), the listing's text, "Plusieurs dossiers Envoyés déclarés dans la
// boîte cible", "Dossier Envoyés de la boîte école introuvable" / "Dossier Envoyés nominatif
// introuvable".
Result<std::string> detect_scoped_sent_folder(imap::Session& session, const SentScope& scope);

// Logs in on a dedicated session, finds the Sent folder, APPENDs, and sends LOGOUT (its answer
// ignored). Failures before the APPEND come back "not_attempted" with no target ("Dossier
// Envoyés introuvable" when the account has none); APPEND failures as append_archive gives them.
ArchiveResult<std::string> append_to_sent(std::string_view login, std::string_view password, std::string_view message);

// The same into `folder` (wire form), after a CREATE whose answer is ignored.
ArchiveResult<std::string> append_to_folder(std::string_view login, std::string_view password,
                                            std::string_view message, std::string_view folder);

// "LOGOUT", its answer and any error ignored.
void logout_quietly(imap::Session& session);

}  // namespace vantrel::imap_client::detect_school
