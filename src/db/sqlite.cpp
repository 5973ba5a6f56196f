/*
 * Implements the RAII wrappers declared in db/sqlite.hpp. A Statement owns one prepared statement
 * and a Connection owns one database handle; each is released in its destructor and handed over by
 * move, which leaves the source null. Connection::prepare and exec create Statements, whose step
 * and run turn SQLite codes into Result values. A Transaction holds a pointer to a Connection, so
 * that Connection must outlive it. Every error text is built from the connection's extended code
 * and message, which open and adopt switch to extended codes.
 */
#include "db/sqlite.hpp"
#include "db/library.hpp"

#include <mutex>

#include "util/text.hpp"

namespace vantrel::db {

std::string error_text(int code, std::string_view message) {
    return text::fill("error returned from database: (code: {}) {}", {std::to_string(code), message});
}

// --- Statement ---------------------------------------------------------------------------

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The self-check keeps a statement from finalizing the very handle it would then take over.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

// The code and message of the failure are read from the statement's connection; rc itself is only
// tested for SQLITE_OK.
Result<Unit> Statement::checked(int rc) {
    if (rc == SQLITE_OK) return Unit{};
    sqlite3* db = sqlite3_db_handle(stmt_);
    return err(error_text(sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
}

Result<Unit> Statement::bind_null(int index) { return checked(sqlite3_bind_null(stmt_, index)); }
Result<Unit> Statement::bind_int64(int index, int64_t value) { return checked(sqlite3_bind_int64(stmt_, index, value)); }
Result<Unit> Statement::bind_double(int index, double value) { return checked(sqlite3_bind_double(stmt_, index, value)); }

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end once the call returns. The
// explicit length means no terminating NUL is needed.
Result<Unit> Statement::bind_text(int index, std::string_view value) {
    return checked(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<Unit> Statement::bind_blob(int index, std::span<const uint8_t> value) {
    return checked(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3* db = sqlite3_db_handle(stmt_);
    // The extended code of the failure is the connection's until the statement is reset.
    auto failure = err(error_text(sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
    sqlite3_reset(stmt_);
    return failure;
}

// Steps until SQLITE_DONE and discards every row. The first failure stops the loop, with the
// statement already reset by step.
Result<Unit> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return Error{row.error()};
        if (!row.value()) return Unit{};
    }
}

// sqlite3_reset keeps the bindings, so they are cleared separately.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// A NULL column gives a null pointer and so an empty view. The length is read after the text, and
// the view stays valid only until the next step, reset or finalize.
std::string_view Statement::column_text(int index) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!data) return {};
    return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::span<const uint8_t> Statement::column_blob(int index) const {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
    if (!data) return {};
    return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

// --- Connection --------------------------------------------------------------------------

void configure_library() {
    // sqlite3_config works only before the library is initialized; afterwards its failure is
    // ignored and the defaults stay. call_once limits it to one try per process.
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kJournalInMemory); });
}

Result<Connection> Connection::open(const std::filesystem::path& file, int flags) {
    configure_library();
    sqlite3* db = nullptr;
    // On failure SQLite may still return a handle, whose extended code and message are more
    // precise than rc; the handle is closed either way.
    int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = error_text(db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return err(std::move(text));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection Connection::adopt(sqlite3* handle) {
    sqlite3_extended_result_codes(handle, 1);
    return Connection(handle);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

std::string Connection::last_error() const { return error_text(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

// Only the first statement is compiled. The tail offset, counted from the start of sql, lets exec
// continue after it; a null end counts as the whole text used.
Result<Statement> Connection::prepare(std::string_view sql, size_t* tail, bool persistent) {
    sqlite3_stmt* stmt = nullptr;
    const char* end = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                                &stmt, &end);
    if (rc != SQLITE_OK) return err(last_error());
    if (tail) *tail = end ? static_cast<size_t>(end - sql.data()) : sql.size();
    return Statement(stmt);
}

// For example, "BEGIN; COMMIT;" prepares "BEGIN;" (used 6), then " COMMIT;" (used 8), and stops at
// offset 14. Statements already run stay applied when a later one fails.
Result<Unit> Connection::exec(std::string_view sql) {
    size_t offset = 0;
    while (offset < sql.size()) {
        size_t used = 0;
        auto stmt = prepare(sql.substr(offset), &used);
        if (!stmt) return Error{stmt.error()};
        // Without this check, a statement that consumes no text would loop forever.
        if (used == 0) break;
        offset += used;
        // Text made only of blanks or comments: there is nothing to run.
        if (stmt.value().empty()) continue;
        if (auto done = stmt.value().run(); !done) return done;
    }
    return Unit{};
}

Result<Unit> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK) return err(last_error());
    return Unit{};
}

// Passing -1 reads the switch without changing it.
bool Connection::config(int option) const {
    int value = 0;
    sqlite3_db_config(db_, option, -1, &value);
    return value != 0;
}

Result<Unit> Connection::set_config(int option, bool on) {
    int value = 0;
    if (sqlite3_db_config(db_, option, on ? 1 : 0, &value) != SQLITE_OK) return err(last_error());
    return Unit{};
}

bool Connection::foreign_keys() const { return config(SQLITE_DBCONFIG_ENABLE_FKEY); }
Result<Unit> Connection::set_foreign_keys(bool on) { return set_config(SQLITE_DBCONFIG_ENABLE_FKEY, on); }
bool Connection::writable_schema() const { return config(SQLITE_DBCONFIG_WRITABLE_SCHEMA); }
Result<Unit> Connection::set_writable_schema(bool on) { return set_config(SQLITE_DBCONFIG_WRITABLE_SCHEMA, on); }

// --- Transaction -------------------------------------------------------------------------

Result<Transaction> Transaction::immediate(Connection& connection) {
    if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) return Error{begun.error()};
    return Transaction(&connection);
}

Result<Transaction> Transaction::deferred(Connection& connection) {
    if (auto begun = connection.exec("BEGIN"); !begun) return Error{begun.error()};
    return Transaction(&connection);
}

// A null conn_ (already committed, or moved from) makes this a no-op. After a failed COMMIT conn_
// stays set, so the destructor still rolls back.
Result<Unit> Transaction::commit() {
    if (!conn_) return Unit{};
    auto done = conn_->exec("COMMIT");
    if (done) conn_ = nullptr;
    return done;
}

Transaction::~Transaction() {
    // Skipped when SQLite has already left the transaction. The result is ignored because a
    // destructor cannot report it.
    if (conn_ && !conn_->autocommit()) (void)conn_->exec("ROLLBACK");
}

}  // namespace vantrel::db
