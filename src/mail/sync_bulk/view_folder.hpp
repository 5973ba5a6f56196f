// Where a stored mail shows and how it is recognised in its server folder.
//
// A mail row's server identity is (provider, account, server folder, identity key); the
// identity key is the trimmed Message-ID, or "syn:{UIDVALIDITY}:{UID}" for a message without
// one. The view folder of a server folder is the server path itself, or, for the school box
// shown under a virtual top folder, that prefix, "/" and the server path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrel::sync_bulk {

// The virtual top folder of the school mailbox in the separate layout.
inline constexpr std::string_view kSchoolVirtualRoot = "__ECOLE__";

// The identity key of a message: the Message-ID trimmed of white space when something is
// left, else "syn:" + UIDVALIDITY + ":" + UID (an unknown UIDVALIDITY is the empty text).
std::string identity_key_for(const std::optional<std::string_view>& message_id, std::string_view uidvalidity,
                             std::string_view uid);

// The view prefix a command was given: absent or blank → none; one trailing "/" dropped;
// "/" alone, or a "/" left after that → "view_folder_prefix invalide (nom simple sans '/'
// attendu) : {}" with the text as received, quoted.
Result<std::optional<std::string>> normalize_view_prefix(const std::optional<std::string>& prefix);

// The view folder of a server folder under an optional prefix.
std::string view_folder_of(const std::optional<std::string>& prefix, std::string_view server_folder);

}  // namespace vantrel::sync_bulk
