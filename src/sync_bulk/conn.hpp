// The native commands' own connections to a school database: how a file is opened, how a
// fresh connection is configured within a 20-second busy budget, how a write transaction
// begins, and how the database address sent by the interface is checked against the active
// space before anything is written.
//
// Synchronous: called from a blocking worker, and each connection is used by that worker alone.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrel::sync_bulk {

// The budget within which a fresh connection must be configured, and its busy time-out after.
inline constexpr std::chrono::milliseconds kBusyBudget{20000};

// One SQLite connection (multi-thread mode), closed when destroyed.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    // Gives the handle up to another owner; this connection is then empty.
    sqlite3* release() {
        sqlite3* db = db_;
        db_ = nullptr;
        return db;
    }
    // Runs every statement of `sql`; the error is SQLite's text.
    Result<Unit> exec(std::string_view sql);

private:
    sqlite3* db_ = nullptr;
};

// A write transaction begun with "BEGIN IMMEDIATE"; rolled back unless committed.
class WriteTx {
public:
    ~WriteTx();
    WriteTx(WriteTx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    WriteTx& operator=(WriteTx&&) = delete;
    WriteTx(const WriteTx&) = delete;

    Result<Unit> commit();

private:
    friend Result<WriteTx> begin_write_tx(Connection& connection);
    explicit WriteTx(Connection* connection) : conn_(connection) {}
    Connection* conn_;
};

// Opens (creating it when missing) and configures. Error: "open db: {}", or the configuration's.
Result<Connection> open_conn(const std::filesystem::path& path);

// Opens an existing file only and configures. Any open failure: "database_missing".
Result<Connection> open_existing_conn(const std::filesystem::path& path);

// WAL, synchronous NORMAL, foreign keys, retried while busy within the 20-second budget.
// Errors: "busy_timeout: {}", "PRAGMA WAL/sync/fk: {}".
Result<Unit> configure_connection(Connection& connection);

// "BEGIN IMMEDIATE". Error: "begin tx: {}".
Result<WriteTx> begin_write_tx(Connection& connection);

// The active space's database file.
Result<std::filesystem::path> resolve_db_path();

// The file of an SQL-channel address ("sqlite:vantrel.db" against `base`, or "sqlite:" and an
// absolute path). Error: "backup_scope_changed".
Result<std::filesystem::path> opened_database_path(std::string_view address, const std::filesystem::path& base);

// The canonical database file named by `expected`, provided it is the active space's database
// (and that space is `space_filter` when one is given) and no other space names the same
// file. Errors: "database_scope_changed", "database_missing".
Result<std::filesystem::path> resolve_registered_db_path_in(const std::filesystem::path& app_data,
                                                            const std::filesystem::path& config_dir,
                                                            std::string_view expected,
                                                            const std::optional<std::string>& space_filter);

// The default recipients field of a fetched message.
inline std::string default_json_array() { return "[]"; }

}  // namespace vantrel::sync_bulk
