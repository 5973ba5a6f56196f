/*
 * Implements the imap_search_all_uids command. It decodes the options record and runs one
 * background pooled session with the folder selected. On that session it reads the folder's
 * UIDVALIDITY through STATUS and every UID through UID SEARCH ALL. The outcome becomes a result
 * with ok, uidvalidity, the UIDs as decimal strings, and error. A failed STATUS leaves uidvalidity
 * absent without failing the call; only the session, the SELECT or the search can fail it.
 */
#include "mail/imap_client/search.hpp"

#include "mail/imap_client/diagnostics.hpp"
#include "mail/imap_client/options.hpp"
#include "mail/imap_client/pool.hpp"
#include "mail/imap_client/status.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::search {

namespace {

using Listing = std::pair<std::optional<uint32_t>, std::vector<std::string>>;

// The folder's UIDVALIDITY from STATUS; nothing when it cannot be read.
std::optional<uint32_t> status_uidvalidity(imap::Session& session, const std::string& folder) {
    auto answer = status::read_status(session, folder, "(UIDVALIDITY)");
    if (!answer) return std::nullopt;
    auto entries = status::parse_list_status(answer.value());
    if (!entries) return std::nullopt;
    // Takes the first entry that carries a UIDVALIDITY; a failed exchange, a failed parse or an
    // answer without one all yield nothing rather than an error.
    for (const auto& entry : entries.value())
        if (entry.uidvalidity) return entry.uidvalidity;
    return std::nullopt;
}

}  // namespace

void from_json(const nlohmann::json& j, SearchAllOptions& out) {
    options::Record r(j, "SearchAllOptions", {{"email"}, {"password"}, {"folder"}});
    out = SearchAllOptions{r.text(0), r.text(1), r.text(2)};
}

nlohmann::ordered_json to_json(const SearchAllResult& r) {
    nlohmann::ordered_json out{{"ok", r.ok}};
    // An absent uidvalidity or error is left out of the JSON rather than written as null, while
    // uids is always present, possibly as an empty array.
    if (r.uidvalidity) out["uidvalidity"] = *r.uidvalidity;
    out["uids"] = r.uids;
    if (r.error) out["error"] = *r.error;
    return out;
}

SearchAllResult imap_search_all_uids_blocking(const SearchAllOptions& options) {
    auto listing = imap_pool::with_folder_session_background<Listing>(
        options.email, options.password, options.folder, [&](imap::Session& session) -> Result<Listing> {
            const auto uidvalidity = status_uidvalidity(session, options.folder);
            auto uids = session.uid_search("ALL");
            if (!uids)
                return err(text::fill("UID SEARCH ALL {}: {}",
                                      {options.folder, diagnostics::format_imap_error(uids.error())}));
            std::vector<std::string> texts;
            texts.reserve(uids.value().size());
            // Each UID becomes its decimal text, e.g. 4096 becomes "4096".
            for (const uint32_t uid : uids.value()) texts.push_back(std::to_string(uid));
            return Listing{uidvalidity, std::move(texts)};
        });
    SearchAllResult result;
    if (!listing) {
        // On failure ok stays false and uids stays empty, so the caller gets an empty list next to
        // the error text.
        result.error = listing.error();
        return result;
    }
    result.ok = true;
    result.uidvalidity = listing.value().first;
    result.uids = std::move(listing.value().second);
    return result;
}

std::vector<commands::Command> commands() {
    return {options::command("imap_search_all_uids", "imap_client::search", "SearchAllResult",
                             imap_search_all_uids_blocking)};
}

}  // namespace vantrel::imap_client::search
