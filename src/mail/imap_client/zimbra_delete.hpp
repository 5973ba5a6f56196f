// The mailbox name a DELETE of a listed folder must address, and the inventory of the tree
// walk. Ordinarily the folder's own name; for a subfolder of a tree that another account
// shares on a Zimbra server, its path in the owner's hierarchy ("/home/{owner}/…"), given out
// only when the server says it is Zimbra (ID), the owner read from the access-control lists
// is the same for the shared top folder, exactly one folder of the owner's hierarchy matches
// and both views report the same counters. Any doubt is a refusal before anything is deleted.
// Everything runs on the caller's logged-in session and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/client.hpp"
#include "util/result.hpp"

namespace vantrel::imap_client::folders::zimbra_delete {

struct Snapshot {
    uint32_t messages = 0, uidnext = 0, uidvalidity = 0;
    bool operator==(const Snapshot&) const = default;
};

// One item of an IMAP parenthesised list at the front of `text` (quoted or bare; literals are
// not read): its value and the rest of the text after it.
std::optional<std::pair<std::string, std::string_view>> token(std::string_view text);

// Whether the text holds a character of U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text);

Result<std::string> folder_owner(imap::Session& session, std::string_view name);
Result<Snapshot> snapshot(imap::Session& session, std::string_view name);
Result<std::string> delete_target(imap::Session& session, std::string_view name);
// delete_target, then DELETE of the target (its refusal as the server's text, unprefixed).
Result<Unit> delete_folder(imap::Session& session, std::string_view name);

namespace tree {

struct Folder {
    std::string name;
    std::optional<std::string> delimiter;
};

// Every listed folder in the server's order; "LIST avant/après suppression: {}".
Result<std::vector<Folder>> inventory(imap::Session& session);

// Deletes `path` (a listed wire name), and its subtree when `recursive`: every target resolved
// and checked before the first DELETE, the folders re-listed before each DELETE, the end state
// verified. INBOX, blank paths and control characters are refused.
Result<Unit> delete_folder_tree(imap::Session& session, std::string_view path, bool recursive);

// The order a subtree is deleted in: longer names first, equal lengths by bytes, repeats once.
std::vector<Folder> deletion_order(std::vector<Folder> entries);

}  // namespace tree
}  // namespace vantrel::imap_client::folders::zimbra_delete
