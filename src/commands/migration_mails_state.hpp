// The handling state of a mail (`mails`.`state`) is guarded by a CHECK listing its values.
// Older databases allow 'todo', 'doing' and 'done', or those and 'prioritaire'; the current
// schema adds 'none'. A CHECK cannot be altered and the table is too large to rebuild for it,
// so the command `migrate_mails_state_check` rewrites the constraint's text in the stored
// definition, then changes the schema so that every connection reloads it.
#pragma once

#include <filesystem>
#include <vector>

#include "bridge/commands.hpp"
#include "util/result.hpp"

namespace vantrel::migration_mails_state {

// The migration on the database `file` (which must exist): true when the definition was
// rewritten.
Result<bool> run_mails_state_check_migration(const std::filesystem::path& file);

// The same on the active space's database; false when it does not exist yet.
Result<bool> migrate_mails_state_check_blocking();

std::vector<commands::Command> commands();

}  // namespace vantrel::migration_mails_state
