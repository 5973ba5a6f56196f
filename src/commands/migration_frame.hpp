// What the one-off migrations of the school database share: the database file they work on,
// the connection each opens for itself, the comment stripper, and the steps of rebuilding a
// table from its own stored definition (read from the database, never from a fixed copy).
//
// A migration finds out by itself whether its change is still needed and otherwise answers
// false without writing anything. Its work runs in one transaction on one connection whose
// foreign-key enforcement is off, so that dropping the old table neither cascades into its
// children nor fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace vantrel::migration_frame {

// The active space's "vantrel.db", or nothing when the file does not exist (nothing is
// created). Error: the space registry's error unchanged.
Result<std::optional<std::filesystem::path>> active_database_file();

// Runs `run` on the active space's database; false when it does not exist yet.
Result<bool> on_active_database(Result<bool> (*run)(const std::filesystem::path&));

// Opens `file` read-write (created when missing, URI names, no mutex) with the busy time-out
// given; with `pragmas`, runs "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = OFF;".
// Errors: "open db: {}", "busy_timeout: {}", "PRAGMA: {}".
Result<db::Connection> open_connection(const std::filesystem::path& file, std::chrono::milliseconds busy, bool pragmas);

// The text without its "--" comments: each comment up to and including its line feed becomes
// one line feed; a comment that runs to the end of the text is dropped. Single-quoted strings
// are kept whole; block comments and double-quoted identifiers get no special treatment.
std::string strip_sql_comments(std::string_view sql);

// A name between double quotes, its own double quotes doubled.
std::string quoted_identifier(std::string_view name);

// The stored definition of a table ("SELECT sql FROM sqlite_master WHERE type='table' AND
// name='…'"); nothing when there is no such table or its text is NULL. Error: the database's.
Result<std::optional<std::string>> table_definition(db::Connection& conn, std::string_view table);

// Whether the database has a table of that name. Error: the database's.
Result<bool> table_exists(db::Connection& conn, std::string_view table);

// A schema object with its stored text.
struct SchemaObject {
    std::string name;
    std::string sql;
};

// The rows (name, sql) of a query on sqlite_master. Error: the database's.
Result<std::vector<SchemaObject>> schema_objects(db::Connection& conn, std::string_view query);

// Rebuilds `table` from `rebuild_ddl` (which creates "{table}_rebuild"): every column copied in
// table order, the old table dropped, the new one renamed, then the table's own indexes and
// triggers re-created from their stored texts. Runs with legacy ALTER TABLE behaviour, so a
// trigger elsewhere that names a missing table does not stop the rename.
// Errors: "read {table} columns: {}", "rebuild {table}: table sans colonne",
// "read {table} objects: {}", "rebuild {table}: {}", "restore {}: {}".
Result<Unit> rebuild_table(db::Connection& conn, std::string_view table, const std::string& rebuild_ddl);

// Runs each object's stored text followed by ";", in order; a failure answers `pattern`
// filled with the object's name and the error.
Result<Unit> restore_objects(db::Connection& conn, const std::vector<SchemaObject>& objects, std::string_view pattern);

// The command row of a one-off migration: no argument, a boolean answer, the work on the
// blocking pool under the command's own name without a named lock.
commands::Command migration_command(std::string_view name, std::string_view owner, Result<bool> (*blocking)());

}  // namespace vantrel::migration_frame
