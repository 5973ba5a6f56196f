// Every UID of one folder with the folder's UIDVALIDITY, for the slower road of expunge
// tracking: one STATUS (UIDVALIDITY) and one UID SEARCH ALL on a background session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"

namespace vantrel::imap_client::search {

struct SearchAllOptions {
    std::string email;
    std::string password;
    std::string folder;
};
void from_json(const nlohmann::json& j, SearchAllOptions& out);

struct SearchAllResult {
    bool ok = false;
    std::optional<uint32_t> uidvalidity;
    std::vector<std::string> uids;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const SearchAllResult& r);

SearchAllResult imap_search_all_uids_blocking(const SearchAllOptions& options);

// imap_search_all_uids.
std::vector<commands::Command> commands();

}  // namespace vantrel::imap_client::search
