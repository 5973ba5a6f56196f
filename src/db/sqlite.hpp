// A thin RAII layer over SQLite 3: connections, prepared statements, binding, stepping and
// transactions. Every native reader and writer of a database goes through it. Failures come
// back as the text "error returned from database: (code: {}) {}" with SQLite's extended result
// code and message.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrel::db {

// "error returned from database: (code: {}) {}".
std::string error_text(int code, std::string_view message);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // A text made only of blanks and comments prepares to no statement.
    bool empty() const { return stmt_ == nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
    // Null for a bare "?".
    const char* parameter_name(int index) const { return sqlite3_bind_parameter_name(stmt_, index); }

    Result<Unit> bind_null(int index);
    Result<Unit> bind_int64(int index, int64_t value);
    Result<Unit> bind_double(int index, double value);
    Result<Unit> bind_text(int index, std::string_view value);
    Result<Unit> bind_blob(int index, std::span<const uint8_t> value);

    // true: a row is ready; false: the statement is done.
    Result<bool> step();
    // Runs the statement to its end, ignoring any rows.
    Result<Unit> run();
    // Makes the statement ready to run again; its bindings are cleared.
    void reset();

    int column_count() const { return sqlite3_column_count(stmt_); }
    const char* column_name(int index) const { return sqlite3_column_name(stmt_, index); }
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int index) const { return sqlite3_column_type(stmt_, index); }
    int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
    double column_double(int index) const { return sqlite3_column_double(stmt_, index); }
    std::string_view column_text(int index) const;
    std::span<const uint8_t> column_blob(int index) const;

private:
    Result<Unit> checked(int rc);
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    // Opens `file` with the sqlite3_open_v2 flags given (SQLITE_OPEN_READWRITE, _CREATE, ...).
    static Result<Connection> open(const std::filesystem::path& file, int flags);
    // Takes ownership of a handle opened and configured elsewhere (the space connection helper).
    static Connection adopt(sqlite3* handle);

    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }

    // Prepares the first statement of `sql`; `tail` receives the offset just after it.
    Result<Statement> prepare(std::string_view sql, size_t* tail = nullptr, bool persistent = false);
    // Runs every statement of `sql` in order, without parameters, ignoring rows.
    Result<Unit> exec(std::string_view sql);

    Result<Unit> set_busy_timeout(std::chrono::milliseconds timeout);
    // The connection's own switches, read and set without SQL.
    bool foreign_keys() const;
    Result<Unit> set_foreign_keys(bool on);
    bool writable_schema() const;
    Result<Unit> set_writable_schema(bool on);

    // True outside any transaction.
    bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
    int64_t changes() const { return sqlite3_changes64(db_); }
    int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    // The text of the connection's most recent failure.
    std::string last_error() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    Result<Unit> set_config(int option, bool on);
    bool config(int option) const;
    sqlite3* db_ = nullptr;
};

// A transaction begun with "BEGIN IMMEDIATE" (the write lock at once) or with a plain "BEGIN"
// (the write lock at the first write); rolled back unless committed.
class Transaction {
public:
    static Result<Transaction> immediate(Connection& connection);
    static Result<Transaction> deferred(Connection& connection);
    ~Transaction();
    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;

    Result<Unit> commit();

private:
    explicit Transaction(Connection* connection) : conn_(connection) {}
    Connection* conn_;
};

}  // namespace vantrel::db
