// Setting a damaged school database aside. When SQLite reports the active space's database as
// damaged or as not a database, the interface asks for `quarantine_corrupt_db`: under the
// database-exclusive lease of the quarantine, "vantrel.db" and its companion files ("-wal",
// "-shm", "-journal") are renamed in place to "{name}.corrupt-{seconds}", so that a new database
// can be created while the old one can still be examined by hand. Nothing is deleted and no
// earlier set-aside copy is ever replaced: when a name is taken the mark becomes
// "{seconds}-1", "{seconds}-2", …, one mark for the database and its companions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/commands.hpp"
#include "register/appel_context/appel_context.hpp"
#include "util/result.hpp"

namespace vantrel::migration_quarantine {

// Sets the database of `address` aside with the opening stamp obtained before the failed load.
// Answers the new name of the database file (a file name only), or "" when there was no file.
// Errors: those of the quarantine lease ("appel_scope_changed", "appel_scope_busy"), and
// "rename vantrel.db: {}".
Result<std::string> quarantine_corrupt_db(const appel_context::Folders& folders, std::string_view address,
                                          const appel_context::Stamp& opening);

std::vector<commands::Command> commands();

}  // namespace vantrel::migration_quarantine
