// What a space's own database tells about it: the school name, whether the first-run
// configuration was completed, its size and the mail addresses of its accounts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "spaces/space_db.hpp"

namespace vantrel::spaces {

struct SchoolMeta {
    std::optional<std::string> school_name;  // trimmed; absent when blank or unreadable
    std::optional<bool> configured;           // false without a database; absent when unreadable
};

SchoolMeta school_meta_in(const std::filesystem::path& folder, Reading reading = Reading::Snapshot);

// Size in bytes of the folder's "vantrel.db"; 0 on any error.
uint64_t db_size(const std::filesystem::path& folder);

// "account_email" and "school_account_email" of the folder's database, trimmed and lower-cased,
// blank ones dropped. Nothing when the database does not exist or cannot be opened.
std::optional<std::vector<std::string>> account_emails_in(const std::filesystem::path& folder);

}  // namespace vantrel::spaces
