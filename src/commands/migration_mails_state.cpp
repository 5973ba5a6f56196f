/*
 * Widens the CHECK on `mails`.`state` by editing the stored table definition in place instead of
 * rebuilding the table. `run_mails_state_check_migration` opens the file, reads the definition,
 * and returns false early when there is no table, no such CHECK, or 'none' is already listed, so
 * running it again does nothing. Otherwise it edits the definition under `writable_schema` and
 * then forces a schema change. `migrate_mails_state_check_blocking` runs the same step on the
 * active database, and `commands()` registers it.
 */
#include "commands/migration_mails_state.hpp"

#include "commands/migration_frame.hpp"
#include "util/text.hpp"

namespace vantrel::migration_mails_state {

namespace fs = std::filesystem;

namespace {

// Busy time-out passed when the connection is opened.
constexpr std::chrono::seconds kBusy{5};

// The inner replacement widens the three-value list, the outer one the four-value list; a
// definition holds one or the other.
constexpr const char* kRewrite =
    "UPDATE sqlite_master SET sql = replace( replace(sql, '(''todo'',''doing'',''done'')', "
    "'(''todo'',''doing'',''done'',''prioritaire'',''none'')'), '(''todo'',''doing'',''done'',''prioritaire'')', "
    "'(''todo'',''doing'',''done'',''prioritaire'',''none'')') WHERE type='table' AND name='mails'";

}  // namespace

Result<bool> run_mails_state_check_migration(const fs::path& file) {
    auto opened = migration_frame::open_connection(file, kBusy, false);
    if (!opened) return Error{opened.error()};
    db::Connection& conn = opened.value();
    auto stored = migration_frame::table_definition(conn, "mails");
    if (!stored) return err(text::fill("read schema: {}", {stored.error()}));
    // No `mails` table at all: there is nothing to widen.
    if (!stored.value()) return false;
    const std::string& definition = *stored.value();
    if (definition.find("CHECK (state IN (") == std::string::npos) return false;
    if (definition.find("'none'") != std::string::npos) return false;

    if (auto on = conn.exec("PRAGMA writable_schema = ON;"); !on)
        return err(text::fill("writable_schema on: {}", {on.error()}));
    if (auto rewritten = conn.exec(kRewrite); !rewritten)
        return err(text::fill("rewrite check: {}", {rewritten.error()}));
    // Read right after the UPDATE, before the next statement resets the count; zero means the text
    // matched neither list.
    const bool changed = conn.changes() > 0;
    // RESET turns `writable_schema` off again and makes this connection reload the schema it just
    // edited.
    if (auto reset = conn.exec("PRAGMA writable_schema = RESET;"); !reset)
        return err(text::fill("writable_schema reset: {}", {reset.error()}));
    // A direct write to sqlite_master does not tell the other connections; a table created and
    // dropped at once does.
    if (auto bumped =
            conn.exec("CREATE TABLE IF NOT EXISTS _schema_bump_state (x); DROP TABLE IF EXISTS _schema_bump_state;");
        !bumped)
        return err(text::fill("schema cookie bump: {}", {bumped.error()}));
    // The bump's result is not part of the answer: only whether the definition text changed.
    return changed;
}

Result<bool> migrate_mails_state_check_blocking() {
    return migration_frame::on_active_database(&run_mails_state_check_migration);
}

std::vector<commands::Command> commands() {
    return {migration_frame::migration_command("migrate_mails_state_check", "migration_mails_state",
                                               &migrate_mails_state_check_blocking)};
}

}  // namespace vantrel::migration_mails_state
