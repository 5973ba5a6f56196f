// Whether a send request still agrees with the space's mail settings (login, sender, where the
// copy is filed), the scope as stored in a receipt, the Sent copy of an accepted mail with its
// receipt versions, and the payload of the sent row with the archive debt of a copy still owed.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "db/sqlite.hpp"
#include "mail/smtp_client/managed/network.hpp"
#include "mail/smtp_client/managed/receipt.hpp"
#include "mail/smtp_client/managed/records.hpp"
#include "util/result.hpp"

namespace vantrel::smtp_client::managed {

// The school-account flag, or "smtp_showcase_blocked", "smtp_scope_unavailable",
// "smtp_account_scope_changed", "smtp_sender_scope_changed", "smtp_archive_scope_changed".
Result<bool> check_scope(db::Connection& conn, const ManagedSendRequest& request, const Json& payload);

// The root of the school mailbox inside the personal account, from school_box_path.
std::optional<std::string> school_root_of(std::string_view school_box_path);

// {"role","schoolRoot"} as compact JSON, nothing without a scope.
Result<std::optional<std::string>> encoded_scope(const ManagedSendRequest& request);

// Files the Sent copy of an accepted mail (its receipt at archive "not_attempted") and
// answers the version stored last; sets `result.appended_to`.
Receipt archive_copy(db::Connection& conn, const ManagedSendRequest& request, const Transport& transport,
                     const Receipt& accepted, ManagedSendResult& result);

// The sent row's payload (compact, keys ascending) and whether it holds an archive debt; or
// "smtp_receipt_inconsistent".
Result<std::pair<std::string, bool>> sent_row_payload(const Receipt& receipt);

}  // namespace vantrel::smtp_client::managed
