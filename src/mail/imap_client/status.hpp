// The counters of the account's folders: one folder with STATUS, every folder in one round trip
// with LIST-STATUS; both on a background session of the login's pool, both asking for
// HIGHESTMODSEQ and degrading when the server refuses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "imap/client.hpp"
#include "util/result.hpp"

namespace vantrel::imap_client::status {

struct FolderStatusOptions {
    std::string email;
    std::string password;
    std::string folder;
};
void from_json(const nlohmann::json& j, FolderStatusOptions& out);

struct ListStatusOptions {
    std::string email;
    std::string password;
};
void from_json(const nlohmann::json& j, ListStatusOptions& out);

struct FolderStatusResult {
    bool ok = false;
    std::string folder;
    std::optional<uint32_t> messages, uidnext, uidvalidity;
    std::optional<uint64_t> highestmodseq;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const FolderStatusResult& r);

struct ListStatusFolder {
    std::string name;
    std::optional<std::string> display_name;
    std::optional<uint32_t> messages, uidnext, uidvalidity;
    std::optional<uint64_t> highestmodseq;
};

struct ListStatusResult {
    bool ok = false;
    bool unsupported = false;
    std::vector<ListStatusFolder> folders;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ListStatusResult& r);

FolderStatusResult imap_folder_status_blocking(const FolderStatusOptions& options);
ListStatusResult imap_list_status_blocking(const ListStatusOptions& options);

// The STATUS entries of an answer's untagged data, in answer order; "LIST-STATUS: réponse IMAP
// invalide" when a response cannot be read.
Result<std::vector<ListStatusFolder>> parse_list_status(std::string_view data);
// The first entry of `folder` ("inbox" in any case matches INBOX; other names byte for byte).
Result<std::optional<ListStatusFolder>> parse_status_attrs_for(std::string_view data, std::string_view folder);
bool is_unsupported_highestmodseq_error(std::string_view text);

// "STATUS {folder} {attributes}" through the layer's quoting; the untagged answer.
imap::ImapResult<std::string> read_status(imap::Session& session, std::string_view folder, std::string_view attributes);

// imap_folder_status and imap_list_status.
std::vector<commands::Command> commands();

}  // namespace vantrel::imap_client::status
