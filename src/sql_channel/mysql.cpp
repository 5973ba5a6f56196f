/*
 * Connects to MySQL or MariaDB servers through the MariaDB client library and runs statements on
 * the binary protocol. `connect` sets the session options. `run_statement` prepares a statement,
 * binds its arguments and executes it. `execute` reports the counts, while `select` binds one
 * `Cell` per column by the kind `kind_of` picks, fetches rows, grows buffers when a value is
 * truncated, and writes JSON through `append_cell`. Every error text goes through
 * `database_error`, which strips the connection's password. The free functions check for the
 * database, create it, and open a pool whose connector joins it.
 */
#include "sql_channel/mysql.hpp"

#include <mysql.h>

#include <cstdio>
#include <mutex>

#include "sql_channel/decode.hpp"
#include "sql_channel/error.hpp"
#include "util/text.hpp"

namespace vantrel::sql_channel {

namespace {

// Connecting waits at most the pool's acquisition time; a statement whose server stops
// answering fails after the read or write time-out instead of holding its worker for ever.
constexpr unsigned kConnectTimeoutSeconds = 30;
// In seconds: five minutes before a silent server fails the read or write.
constexpr unsigned kReadWriteTimeoutSeconds = 300;
// Character set number of binary columns; `kind_of` uses it to split the same string and blob
// types into Bytes or Text.
constexpr unsigned kBinaryCharset = 63;

// The password is removed after formatting, so a server message that echoes it is covered too; a
// null message becomes empty.
std::string database_error(unsigned code, const char* message, std::string_view secret) {
    return without_secret(text::fill("error returned from database: (code: {}) {}", {std::to_string(code), message ? message : ""}),
                          secret);
}

// The library's global state is made once, before any connection of any thread.
void init_library() {
    // `call_once` runs the initialisation once even when several threads connect at once; the
    // others wait until it has finished.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Closes the statement on every return path of `execute` and `select`, including a failure halfway
// through `run_statement`.
struct StatementHandle {
    MYSQL_STMT* stmt = nullptr;
    ~StatementHandle() {
        if (stmt) mysql_stmt_close(stmt);
    }
};

// How a column's values become JSON, by its declared type.
enum class Kind { Null, Boolean, Integer, Float, Double, Text, Bytes, Date, DateTime, Time };

// TINY with display length 1 is TINYINT(1) and reads as Boolean, while TINYINT(4) has length 4 and
// reads as Integer. DECIMAL becomes text to keep its exact digits. Types with no case, such as BIT
// or GEOMETRY, give nullopt, which `select` turns into an unsupported-datatype error.
std::optional<Kind> kind_of(const MYSQL_FIELD& field) {
    switch (field.type) {
        case MYSQL_TYPE_NULL: return Kind::Null;
        case MYSQL_TYPE_TINY: return field.length == 1 ? Kind::Boolean : Kind::Integer;
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR: return Kind::Integer;
        case MYSQL_TYPE_FLOAT: return Kind::Float;
        case MYSQL_TYPE_DOUBLE: return Kind::Double;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return Kind::Text;
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_SET:
        case MYSQL_TYPE_JSON: return field.charsetnr == kBinaryCharset ? Kind::Bytes : Kind::Text;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return Kind::Date;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2: return Kind::DateTime;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2: return Kind::Time;
        default: return std::nullopt;
    }
}

// Only names the types `kind_of` rejects that have a readable name here; any other prints its enum
// number, e.g. "TYPE 16".
std::string type_name(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
        default: return "TYPE " + std::to_string(static_cast<int>(type));
    }
}

// One column's receiving buffers.
struct Cell {
    // Chosen once per column before any row is fetched.
    Kind kind;
    // Receiving buffer for Text and Bytes, kept across rows and only grown, never shrunk.
    std::string bytes;
    // Set by the library to the value's full length, which may exceed the buffer when truncated.
    unsigned long length = 0;
    my_bool is_null = 0;
    // Set by the library when this column's value was truncated in the last fetch.
    my_bool error = 0;
    long long integer = 0;
    double real = 0;
    float single = 0;
    MYSQL_TIME time{};
};

// For TIME, the hours include whole days: day 1, hour 2, minute 5 prints "26:05:00", with a
// leading "-" when negative. A failed `snprintf` gives an empty string.
void append_time(const Cell& cell, std::string& out) {
    const MYSQL_TIME& t = cell.time;
    char buf[48];
    int n = 0;
    if (cell.kind == Kind::Date) n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
    else if (cell.kind == Kind::DateTime)
        n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
    else
        n = std::snprintf(buf, sizeof buf, "%s%02lu:%02u:%02u", t.neg ? "-" : "", static_cast<unsigned long>(t.day) * 24 + t.hour,
                          t.minute, t.second);
    // `n` may be negative on failure, so it is clamped to 0 before building the view.
    append_json_string(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0), out);
}

void append_cell(const Cell& cell, bool is_unsigned, std::string& out) {
    // NULL is checked before the kind, so a NULL value of any type prints null.
    if (cell.is_null || cell.kind == Kind::Null) return out.append("null"), void();
    switch (cell.kind) {
        case Kind::Boolean: out.append(cell.integer ? "true" : "false"); return;
        case Kind::Integer:
            // The 64 bits are read back as unsigned, so a stored 18446744073709551615 does not
            // print as -1.
            if (is_unsigned) append_json_unsigned(static_cast<unsigned long long>(cell.integer), out);
            else append_json_integer(cell.integer, out);
            return;
        case Kind::Float: append_json_real(cell.single, out); return;
        case Kind::Double: append_json_real(cell.real, out); return;
        case Kind::Text: {
            const std::string_view value(cell.bytes.data(), cell.length);
            // Text that is not valid UTF-8 cannot be a JSON string and is answered as null.
            if (text::valid_utf8(value)) append_json_string(value, out);
            else out.append("null");
            return;
        }
        case Kind::Bytes: append_json_bytes(std::string_view(cell.bytes.data(), cell.length), out); return;
        default: append_time(cell, out);
    }
}

// Rebuilds the bind from scratch, pointing into `cell`, so `cells` must not move after binding;
// `select` sizes it once.
void bind_cell(Cell& cell, const MYSQL_FIELD& field, MYSQL_BIND& bind) {
    bind = MYSQL_BIND{};
    bind.length = &cell.length;
    bind.is_null = &cell.is_null;
    bind.error = &cell.error;
    switch (cell.kind) {
        case Kind::Null: bind.buffer_type = MYSQL_TYPE_NULL; break;
        case Kind::Boolean:
        case Kind::Integer:
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = &cell.integer;
            bind.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
            break;
        case Kind::Float:
            bind.buffer_type = MYSQL_TYPE_FLOAT;
            bind.buffer = &cell.single;
            break;
        case Kind::Double:
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = &cell.real;
            break;
        case Kind::Text:
        case Kind::Bytes:
            bind.buffer_type = cell.kind == Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
            // The buffer is at least 1 byte, at least the column's longest value (filled in
            // because `run_statement` sets STMT_ATTR_UPDATE_MAX_LENGTH), and never smaller than a
            // buffer already grown by a truncated row.
            cell.bytes.resize(std::max<size_t>(1, std::max<size_t>(cell.bytes.size(), field.max_length)));
            bind.buffer = cell.bytes.data();
            bind.buffer_length = cell.bytes.size();
            break;
        case Kind::Date: bind.buffer_type = MYSQL_TYPE_DATE; bind.buffer = &cell.time; break;
        case Kind::DateTime: bind.buffer_type = MYSQL_TYPE_DATETIME; bind.buffer = &cell.time; break;
        case Kind::Time: bind.buffer_type = MYSQL_TYPE_TIME; bind.buffer = &cell.time; break;
    }
}

}  // namespace

// --- Connections -------------------------------------------------------------------------

Result<std::unique_ptr<MysqlConnection>> MysqlConnection::connect(const MysqlAddress& address, bool with_database) {
    init_library();
    MYSQL* handle = mysql_init(nullptr);
    // `mysql_init` fails only when it cannot allocate, so the text is built here without a handle
    // to ask.
    if (!handle) return err("error returned from database: (code: 2008) MySQL client ran out of memory");
    const unsigned connect_timeout = kConnectTimeoutSeconds;
    const unsigned io_timeout = kReadWriteTimeoutSeconds;
    const unsigned no_local_files = 0;  // a server may not ask for the files of this machine
    const my_bool no_reconnect = 0;     // a silent reconnection would lose the session's settings
    mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    mysql_optionsv(handle, MYSQL_OPT_RECONNECT, &no_reconnect);
    // Session character set, so text reaches the client in utf8mb4.
    mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Runs on each connect and sets UTC, so TIMESTAMP values read the same whatever zone the
    // server uses.
    mysql_optionsv(handle, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    // Without a database name the session joins no schema, which the existence check and the
    // creation need.
    if (!mysql_real_connect(handle, address.host.c_str(), address.user.c_str(), address.password.c_str(),
                            with_database ? address.database.c_str() : nullptr, address.port, nullptr, 0)) {
        // The error text is copied before `mysql_close` frees the handle that holds it.
        std::string failure = database_error(mysql_errno(handle), mysql_error(handle), address.password);
        mysql_close(handle);
        return err(std::move(failure));
    }
    return std::unique_ptr<MysqlConnection>(new MysqlConnection(handle, address.password));
}

MysqlConnection::~MysqlConnection() { mysql_close(handle_); }

std::string MysqlConnection::failure(unsigned code, const char* message) const { return database_error(code, message, secret_); }

// Pings first, so a connection the server dropped while idle is closed by the pool instead of
// lent.
bool MysqlConnection::ready_for_use() { return mysql_ping(handle_) == 0 && !in_transaction(); }

bool MysqlConnection::in_transaction() const {
    unsigned int status = 0;
    // Status flags from the server's last reply on this connection.
    mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    return (status & SERVER_STATUS_IN_TRANS) != 0;
}

bool MysqlConnection::restore_clean_state() {
    // A rollback that returns success but leaves the in-transaction flag set still fails the
    // restore, so the pool closes the connection.
    if (in_transaction() && (mysql_rollback(handle_) != 0 || in_transaction())) return false;
    unsigned int status = 0;
    mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    // A statement may have turned autocommit off; it is switched back on before the connection is
    // reused.
    if (!(status & SERVER_STATUS_AUTOCOMMIT) && mysql_autocommit(handle_, 1) != 0) return false;
    return true;
}

// --- Statements --------------------------------------------------------------------------

namespace {

// Prepares `query`, binds `args` to its "?" in order (NULL for those without a value) and runs it.
Result<Unit> run_statement(MYSQL* handle, StatementHandle& statement, const std::string& query, const std::vector<Argument>& args,
                           const std::function<std::string(unsigned, const char*)>& failure) {
    // The handle is stored in `statement` at once, so a later failure here still closes it.
    statement.stmt = mysql_stmt_init(handle);
    if (!statement.stmt) return err(failure(mysql_errno(handle), mysql_error(handle)));
    MYSQL_STMT* stmt = statement.stmt;
    auto stmt_failure = [&] { return err(failure(mysql_stmt_errno(stmt), mysql_stmt_error(stmt))); };
    if (mysql_stmt_prepare(stmt, query.data(), query.size()) != 0) return stmt_failure();
    // Binds are sized by the statement's placeholders: arguments past that count are ignored, and
    // missing ones stay NULL.
    const unsigned long count = mysql_stmt_param_count(stmt);
    std::vector<MYSQL_BIND> binds(count);
    // The doubles get stable addresses here; the binds point into this vector until execute
    // returns.
    std::vector<double> numbers(count);
    for (unsigned long i = 0; i < count; ++i) {
        MYSQL_BIND& bind = binds[i];
        bind = MYSQL_BIND{};
        bind.buffer_type = MYSQL_TYPE_NULL;
        if (i >= args.size()) continue;
        if (const auto* number = std::get_if<double>(&args[i])) {
            numbers[i] = *number;
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = &numbers[i];
        } else if (const auto* textual = std::get_if<std::string>(&args[i])) {
            bind.buffer_type = MYSQL_TYPE_STRING;
            // The bind points straight into the caller's string, which must outlive
            // `mysql_stmt_execute` below.
            bind.buffer = const_cast<char*>(textual->data());
            bind.buffer_length = textual->size();
        }
    }
    // A statement with no placeholders skips binding altogether.
    if (count && mysql_stmt_bind_param(stmt, binds.data()) != 0) return stmt_failure();
    const my_bool update_max_length = 1;
    // Makes the metadata read after store_result carry each column's longest value, which
    // `bind_cell` uses to size buffers.
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
    if (mysql_stmt_execute(stmt) != 0) return stmt_failure();
    return Unit{};
}

}  // namespace

Result<MysqlOutcome> MysqlConnection::execute(const std::string& query, const std::vector<Argument>& args) {
    StatementHandle statement;
    auto ran = run_statement(handle_, statement, query, args, [this](unsigned c, const char* m) { return failure(c, m); });
    if (!ran) return Error{ran.error()};
    // A result set, if any, is stored so the statement is fully read before the counts are taken
    // and it is closed.
    if (mysql_stmt_field_count(statement.stmt) > 0 && mysql_stmt_store_result(statement.stmt) != 0)
        return err(failure(mysql_stmt_errno(statement.stmt), mysql_stmt_error(statement.stmt)));
    MysqlOutcome outcome;
    const auto affected = mysql_stmt_affected_rows(statement.stmt);
    // The library's all-ones value (no count) is reported as 0 rows.
    outcome.rows_affected = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
    outcome.last_insert_id = mysql_stmt_insert_id(statement.stmt);
    return outcome;
}

Result<Unit> MysqlConnection::select(const std::string& query, const std::vector<Argument>& args, std::string& out) {
    StatementHandle statement;
    auto ran = run_statement(handle_, statement, query, args, [this](unsigned c, const char* m) { return failure(c, m); });
    if (!ran) return Error{ran.error()};
    MYSQL_STMT* stmt = statement.stmt;
    auto stmt_failure = [&] { return err(failure(mysql_stmt_errno(stmt), mysql_stmt_error(stmt))); };
    // A statement with no result columns, such as an UPDATE, answers an empty array.
    if (mysql_stmt_field_count(stmt) == 0) return out.append("[]"), Unit{};
    if (mysql_stmt_store_result(stmt) != 0) return stmt_failure();

    // The metadata read after the result is stored carries the longest value of each column.
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt), &mysql_free_result);
    if (!meta) return stmt_failure();
    const unsigned columns = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<Cell> cells(columns);
    std::vector<std::string> names(columns);
    for (unsigned c = 0; c < columns; ++c) {
        auto kind = kind_of(fields[c]);
        // `out` is first written at the '[' further down, so a column of unsupported type leaves
        // it untouched.
        if (!kind) return err(error::unsupported_datatype(type_name(fields[c].type)));
        cells[c].kind = *kind;
        names[c] = std::string(fields[c].name, fields[c].name_length);
    }
    std::vector<MYSQL_BIND> binds(columns);
    // Binding is redone after a truncation because the grown buffers moved; with no columns there
    // is nothing to bind.
    auto bind_all = [&] {
        for (unsigned c = 0; c < columns; ++c) bind_cell(cells[c], fields[c], binds[c]);
        return columns == 0 || mysql_stmt_bind_result(stmt, binds.data()) == 0;
    };
    if (!bind_all()) return stmt_failure();

    const auto keys = row_keys(names);
    out.push_back('[');
    bool first = true;
    for (;;) {
        // The answer is 0 for a row, 1 for an error, MYSQL_NO_DATA at the end, or
        // MYSQL_DATA_TRUNCATED.
        const int fetched = mysql_stmt_fetch(stmt);
        if (fetched == MYSQL_NO_DATA) break;
        if (fetched == 1) return stmt_failure();
        if (fetched == MYSQL_DATA_TRUNCATED) {
            // A value longer than its buffer: read again whole, and the buffers grow for the rest.
            for (unsigned c = 0; c < columns; ++c) {
                Cell& cell = cells[c];
                // Only Text and Bytes cells flagged as truncated are read again. Example: a
                // 300-byte value in a 256-byte buffer grows the buffer to 300 and is fetched again
                // from offset 0.
                if (!cell.error || (cell.kind != Kind::Text && cell.kind != Kind::Bytes)) continue;
                cell.bytes.resize(cell.length);
                binds[c].buffer = cell.bytes.data();
                binds[c].buffer_length = cell.bytes.size();
                if (mysql_stmt_fetch_column(stmt, &binds[c], c, 0) != 0) return stmt_failure();
            }
            // Later rows then fetch into the larger buffers without truncating again.
            if (!bind_all()) return stmt_failure();
        }
        if (!first) out.push_back(',');
        first = false;
        // With no keys the row is written as {}; otherwise all text before each value comes from
        // the key strings.
        if (keys.empty()) out.push_back('{');
        for (const auto& [key, column] : keys) {
            out.append(key);
            append_cell(cells[column], (fields[column].flags & UNSIGNED_FLAG) != 0, out);
        }
        out.push_back('}');
    }
    out.push_back(']');
    return Unit{};
}

// --- Databases and pools -----------------------------------------------------------------

std::string mysql_identifier(std::string_view name) {
    // Back quotes are doubled: a`b becomes `a``b`.
    std::string quoted = "`";
    for (char c : name) {
        if (c == '`') quoted.push_back('`');
        quoted.push_back(c);
    }
    quoted.push_back('`');
    return quoted;
}

bool mysql_database_exists(const MysqlAddress& address) {
    // Connects without a database, which may not exist yet; any failure, in connecting or
    // querying, answers false.
    auto conn = MysqlConnection::connect(address, false);
    if (!conn) return false;
    std::string rows;
    auto found = conn.value()->select("SELECT 1 AS present FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
                                      {Argument(address.database)}, rows);
    // The query returns one row when the schema exists, so anything but "[]" means found.
    return found && rows != "[]";
}

Result<Unit> create_mysql_database(const MysqlAddress& address) {
    auto conn = MysqlConnection::connect(address, false);
    if (!conn) return Error{conn.error()};
    auto created = conn.value()->execute(
        "CREATE DATABASE IF NOT EXISTS " + mysql_identifier(address.database) + " CHARACTER SET utf8mb4", {});
    if (!created) return Error{created.error()};
    return Unit{};
}

Result<std::shared_ptr<MysqlPool>> open_mysql_pool(const MysqlAddress& address, PoolOptions options) {
    // The address is copied into the connector, and each new connection of the pool joins the
    // database.
    return MysqlPool::open([address] { return MysqlConnection::connect(address, true); }, std::move(options));
}

}  // namespace vantrel::sql_channel
