// Folder names between the forms a person reads, the wire (modified UTF-7) and a command line,
// and the listing of an account's selectable folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "imap/client.hpp"
#include "util/result.hpp"

namespace vantrel::imap_client::session {

// The name between double quotes, backslashes doubled and double quotes escaped. Nothing is
// refused here (a command line refuses CR and LF when it is written).
std::string quote_mailbox(std::string_view name);

// The wire form of a "/"-separated path: each segment already in wire form is kept, any other
// is encoded. Empty segments are kept.
std::string wire_mailbox_path(std::string_view path);

// The account's selectable folders as wire names, sorted by bytes. Error "LIST: {}".
Result<std::vector<std::string>> list_folders(imap::Session& session);

}  // namespace vantrel::imap_client::session
