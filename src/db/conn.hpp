// The native commands' own connections to a school database: how a file is opened, how a
// fresh connection is configured within a 20-second busy budget, how a write transaction
// begins, and how a database address sent by the interface names a file. Which file is the
// active space's registered database is decided in spaces/db_path.hpp.
//
// Synchronous: called from a blocking worker, and each connection is used by that worker alone.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace vantrel::sync_bulk {

// The database file of a space, inside its folder.
inline constexpr std::string_view kDatabaseFile = "vantrel.db";

// The budget within which a fresh connection must be configured, and its busy time-out after.
inline constexpr std::chrono::milliseconds kBusyBudget{20000};

// The connections and write transactions of the native commands are those of the one SQLite
// wrapper; this module only decides how they are opened, configured and begun.
using Connection = db::Connection;
using WriteTx = db::Transaction;

// Opens (creating it when missing) and configures. Error: "open db: {}", or the configuration's.
Result<Connection> open_conn(const std::filesystem::path& path);

// Opens an existing file only and configures. Any open failure: "database_missing".
Result<Connection> open_existing_conn(const std::filesystem::path& path);

// WAL, synchronous NORMAL, foreign keys, retried while busy within the 20-second budget.
// Errors: "busy_timeout: {}", "PRAGMA WAL/sync/fk: {}".
Result<Unit> configure_connection(Connection& connection);

// "BEGIN IMMEDIATE". Error: "begin tx: {}".
Result<WriteTx> begin_write_tx(Connection& connection);

// The file of an SQL-channel address ("sqlite:vantrel.db" against `base`, or "sqlite:" and an
// absolute path). Error: "backup_scope_changed".
Result<std::filesystem::path> opened_database_path(std::string_view address, const std::filesystem::path& base);

// The default recipients field of a fetched message.
inline std::string default_json_array() { return "[]"; }

}  // namespace vantrel::sync_bulk
