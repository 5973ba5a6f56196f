// Each mail is identified within its server folder by `identity_key`: its Message-ID, or
// "syn:{UIDVALIDITY}:{UID}" fixed when it was first seen. Older mail stores are unique on the
// IMAP coordinates instead, have rows without a key and duplicates of one message under
// several UIDs, or a key column that allows NULL. The command
// `migrate_mails_to_identity_key` merges the duplicates onto one survivor (their dependent
// rows moved onto it), gives every row its key and rebuilds `mails` from its own stored
// definition, unique on (provider, origin_account_email, origin_mailbox, identity_key) with the
// key NOT NULL, all in one immediate transaction that is refused when the rebuild changed
// the number of dependent rows. On a current store it only gives the missing keys.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/commands.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace vantrel::migration_mails_identity {

struct Healed {
    int64_t merged = 0;    // rows merged away into their survivor
    int64_t keys_set = 0;  // rows given their key
};

// Inside an open write transaction: merges every duplicate group onto its survivor (content
// first, then referenced by a queued server operation, then moved locally, then the newest
// UIDVALIDITY and UID, then the oldest row), keeps a local move made on a merged row, then gives
// every row without key its key.
Result<Healed> heal_mails_identity_in_tx(db::Connection& conn);

// Inside an open write transaction: moves the rows that depend on a mail from each `dead_id`
// of the plan table to its `survivor_id`; filings and journal links already present on the
// survivor are not doubled. Tables that do not exist are skipped. Error: the database's, or a
// plan name that is not a plain identifier.
Result<Unit> repoint_mail_children_in_tx(db::Connection& conn, std::string_view plan_table);

// Error when rows without key remain (the NOT NULL would refuse them).
Result<Unit> assert_no_identity_key_orphans(db::Connection& conn);

// Rows of attachments, of mail_absences, of attachment_filings, of tasks without a linked
// mail and of events without a linked mail (a missing table counts 0).
using ChildCounts = std::array<int64_t, 5>;
Result<ChildCounts> snapshot_mail_children_counts(db::Connection& conn);

// The definition of `mails_rebuild` from the stored definition of `mails`: its one UNIQUE
// clause replaced by the identity-key clause, and the key column made NOT NULL.
Result<std::string> mails_rebuild_ddl(std::string_view stored);

// The start and end of the `identity_key` column's definition in a definition text.
std::optional<std::pair<size_t, size_t>> identity_key_column_span(std::string_view definition);

// The migration on an open connection (foreign keys off, as the command opens it): true when
// the table was rebuilt, false otherwise (also when only keys were given).
Result<bool> migrate_mails_identity_on(db::Connection& conn);

// The same on the database `file`, opened with a 20-second busy time-out.
Result<bool> run_mails_identity_migration(const std::filesystem::path& file);

// The same on the active space's database; false when it does not exist yet.
Result<bool> migrate_mails_to_identity_key_blocking();

std::vector<commands::Command> commands();

}  // namespace vantrel::migration_mails_identity
