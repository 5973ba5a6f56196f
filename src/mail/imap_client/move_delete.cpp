/*
 * Finds a message by Message-ID across a list of folders. For each folder it sends SELECT and
 * needs a nonzero UIDVALIDITY. It then runs a header search with the bare id and with the id in
 * angle brackets, and fetches each hit's envelope to confirm it. The first confirmed match is
 * returned at once. Failed steps do not stop the search; only the last one is kept, and it is
 * reported only when no match was confirmed.
 */
#include "mail/imap_client/move_delete.hpp"

#include <algorithm>

#include "imap/parse.hpp"
#include "mail/imap_client/diagnostics.hpp"
#include "mail/imap_client/exchange.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::imap_client::move_delete {

namespace {

// UID SEARCH HEADER Message-ID with the value through the layer's quoting.
imap::ImapResult<std::set<uint32_t>> search_message_id(imap::Session& session, std::string_view value) {
    // The value goes through exchange::run_with_argument rather than being pasted into the command
    // text.
    auto answer = exchange::run_with_argument(session, "UID SEARCH HEADER Message-ID ", value);
    if (!answer) return imap::failure(std::move(answer).error());
    return imap::parse::parse_ids(answer.value());
}

enum class Check { Match, Differs, Unverifiable };

Check confirm(const std::vector<imap::Fetch>& fetches, uint32_t uid, std::string_view wanted) {
    // Only the fetch whose UID equals the hit counts; none at all makes the hit Unverifiable.
    for (const auto& fetch : fetches) {
        if (fetch.uid != uid) continue;
        const imap::Envelope* envelope = fetch.envelope();
        if (!envelope || !envelope->message_id || !text::valid_utf8(*envelope->message_id)) return Check::Unverifiable;
        // Both sides are normalised, so an envelope "<a@b>" matches the wanted "a@b".
        return normalize_message_id(*envelope->message_id) == wanted ? Check::Match : Check::Differs;
    }
    return Check::Unverifiable;
}

}  // namespace

std::string normalize_message_id(std::string_view message_id) {
    // Example: " <<a@b>> " becomes "a@b"; "<>" becomes empty, which locate_message_id refuses.
    std::string_view s = text::trim(message_id);
    while (!s.empty() && s.front() == '<') s.remove_prefix(1);
    while (!s.empty() && s.back() == '>') s.remove_suffix(1);
    return std::string(s);
}

Result<std::optional<LocatedMessage>> locate_message_id(imap::Session& session, const std::vector<std::string>& folders,
                                                        std::string_view message_id) {
    const std::string wanted = normalize_message_id(message_id);
    if (wanted.empty()) return err("Recherche IMAP impossible : Message-ID vide");
    // The bare and the bracketed form are both searched; hits from either are checked against the
    // bare form.
    const std::string values[] = {wanted, "<" + wanted + ">"};
    std::optional<std::string> failure;
    for (const auto& folder : folders) {
        auto selected = session.select(folder);
        if (!selected) {
            failure = "SELECT: " + selected.error().display();
            continue;
        }
        const std::optional<uint32_t> uidvalidity = selected.value().uid_validity;
        // A missing or zero UIDVALIDITY skips the folder and records a failure, since a located
        // message must carry one.
        if (!uidvalidity || *uidvalidity == 0) {
            failure = "SELECT: UIDVALIDITY manquante";
            continue;
        }
        for (const auto& value : values) {
            auto hits = search_message_id(session, value);
            if (!hits) {
                failure = "SEARCH: " + diagnostics::format_imap_error(hits.error());
                continue;
            }
            // A std::set iterates in ascending order.
            for (const uint32_t uid : hits.value()) {
                auto fetched = session.uid_fetch(std::to_string(uid), "(UID ENVELOPE)");
                if (!fetched) {
                    failure = "FETCH: " + fetched.error().display();
                    continue;
                }
                switch (confirm(*fetched.value(), uid, wanted)) {
                    // The search order decides the winner: folders as listed, then the bare form,
                    // then ascending UID.
                    case Check::Match: return std::optional<LocatedMessage>(LocatedMessage{folder, uid, uidvalidity});
                    case Check::Differs: break;
                    case Check::Unverifiable: failure = "FETCH: Message-ID non vérifiable"; break;
                }
            }
        }
    }
    // One failed step anywhere turns "not found" into an error, even when other folders were
    // searched cleanly.
    if (failure) return err("Recherche IMAP incomplète : " + *failure);
    return std::optional<LocatedMessage>();
}

}  // namespace vantrel::imap_client::move_delete
