// Where a message lives now: a search of folders, in the order given, for the message whose
// Message-ID header is the wanted one, each hit of the server's search confirmed against the
// message's envelope. Sends SELECT, UID SEARCH and UID FETCH only, on the caller's session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/client.hpp"
#include "util/result.hpp"

namespace vantrel::imap_client::move_delete {

struct LocatedMessage {
    std::string folder;                  // the folder-list entry, as given
    uint32_t uid = 0;
    std::optional<uint32_t> uidvalidity; // always present in a located message
    bool operator==(const LocatedMessage&) const = default;
};

// Trimmed of white space, then every leading "<" and every trailing ">" removed.
std::string normalize_message_id(std::string_view message_id);

// Found: the located message; not found: nothing; failure: "Recherche IMAP impossible :
// Message-ID vide" (nothing sent) or "Recherche IMAP incomplète : {}" (no confirmed match and
// a step failed; the last failure). Leaves the session on the last folder it selected.
Result<std::optional<LocatedMessage>> locate_message_id(imap::Session& session, const std::vector<std::string>& folders,
                                                        std::string_view message_id);

}  // namespace vantrel::imap_client::move_delete
