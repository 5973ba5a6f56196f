// Which messages were expunged from a set of folders since the caller's cursors: one dedicated
// session, ENABLE QRESYNC, and one SELECT with the QRESYNC parameter per folder, whose answer
// carries the VANISHED (EARLIER) UIDs, the UIDVALIDITY and the HIGHESTMODSEQ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"

namespace vantrel::imap_client::vanished {

struct FolderCursor {
    std::string folder;
    uint32_t uidvalidity = 0;
    uint64_t modseq = 0;
};
void from_json(const nlohmann::json& j, FolderCursor& out);

struct VanishedSinceOptions {
    std::string email;
    std::string password;
    std::vector<FolderCursor> folders;
};
void from_json(const nlohmann::json& j, VanishedSinceOptions& out);

struct VanishedFolder {
    std::string folder;
    uint32_t uidvalidity = 0;
    std::optional<uint64_t> highestmodseq;
    std::vector<uint32_t> vanished_uids;
    bool ok = false;
};

struct VanishedSinceResult {
    bool ok = false;
    std::vector<VanishedFolder> folders;
    bool unsupported = false;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const VanishedSinceResult& r);

// What one SELECT answer says of its folder.
struct SelectScan {
    std::vector<uint32_t> vanished;
    std::optional<uint64_t> highestmodseq;
    std::optional<uint32_t> uidvalidity;
    // More vanished UIDs than the UID-set bound: the list is not kept.
    bool beyond_bound = false;
};
SelectScan scan_select_answer(std::string_view answer);

// The outcome of one folder from its cursor and the scan of its SELECT answer.
VanishedFolder folder_outcome(const FolderCursor& cursor, const SelectScan& scan);

VanishedSinceResult imap_vanished_since_blocking(const VanishedSinceOptions& options);

// imap_vanished_since.
std::vector<commands::Command> commands();

}  // namespace vantrel::imap_client::vanished
