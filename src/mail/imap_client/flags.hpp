// The read mark and the flagged mark of messages, both ways: a plain UID STORE whose FETCH
// answers confirm the new state (no confirmation: STALE_UID), and the flag changes of a folder
// since a mod-sequence (CONDSTORE). All on a background session of the login's pool.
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

namespace vantrel::imap_client {

// The plain result of an action.
struct ActionResult {
    bool ok = false;
    std::optional<std::string> error;

    static ActionResult of(const Result<Unit>& outcome);
};
nlohmann::ordered_json to_json(const ActionResult& r);

namespace batch {
// The read mark of every UID of the list on the selected folder (`folder` names it in the
// failure text). An empty list sends nothing.
Result<Unit> set_unread_in_session(imap::Session& session, const std::vector<uint32_t>& uids, bool is_unread,
                                   std::string_view folder);
}  // namespace batch

namespace flags {

struct FlagOptions {
    std::string email;
    std::string password;
    std::string folder;
    uint32_t uid = 0;
    bool is_unread = false;
    std::optional<uint32_t> expected_uidvalidity;
};
void from_json(const nlohmann::json& j, FlagOptions& out);

struct FavoriteOptions {
    std::string email;
    std::string password;
    std::string folder;
    uint32_t uid = 0;
    bool flagged = false;
    std::optional<uint32_t> expected_uidvalidity;
};
void from_json(const nlohmann::json& j, FavoriteOptions& out);

struct FetchFlagChangesOptions {
    std::string email;
    std::string password;
    std::string folder;
    uint64_t since_modseq = 0;
};
void from_json(const nlohmann::json& j, FetchFlagChangesOptions& out);

struct FlagChange {
    uint32_t uid = 0;
    bool is_unread = false;
    bool flagged = false;
    bool operator==(const FlagChange&) const = default;
};

struct FlagChangesResult {
    bool ok = false;
    std::string folder;
    std::vector<FlagChange> changes;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const FlagChangesResult& r);

Result<Unit> set_flagged_in_session(imap::Session& session, uint32_t uid, bool flagged);
// The FETCH lines of a CHANGEDSINCE answer; lines it cannot read are skipped.
std::vector<FlagChange> parse_fetch_flag_changes(std::string_view raw);

ActionResult imap_set_unread_blocking(const FlagOptions& options);
ActionResult imap_set_flagged_blocking(const FavoriteOptions& options);
FlagChangesResult imap_fetch_flag_changes_blocking(const FetchFlagChangesOptions& options);

// imap_set_unread, imap_set_flagged and imap_fetch_flag_changes.
std::vector<commands::Command> commands();

}  // namespace flags
}  // namespace vantrel::imap_client
