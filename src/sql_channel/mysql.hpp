// The MySQL kind of the SQL channel, on MariaDB's client library: connections (utf8mb4, session
// time zone UTC, no LOAD DATA LOCAL), statements on the server's "?" placeholders through the
// binary protocol, and rows decoded by the declared type of their columns:
//   integers, FLOAT, DOUBLE        numbers (TINYINT(1), that is BOOLEAN: true/false)
//   DECIMAL                        its exact text
//   character types, ENUM, SET     strings
//   binary types                   arrays of byte numbers
//   DATE, DATETIME, TIMESTAMP, TIME  "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS", "HH:MM:SS"
//   NULL                           null
// Any other type fails the statement with "unsupported datatype: {}" and its name. Errors of
// the server or of the library read "error returned from database: (code: {}) {}", never with
// the password of the connection in them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql_channel/address.hpp"
#include "sql_channel/arguments.hpp"
#include "sql_channel/pool.hpp"
#include "util/result.hpp"

typedef struct st_mysql MYSQL;

namespace vantrel::sql_channel {

struct MysqlOutcome {
    uint64_t rows_affected = 0;
    uint64_t last_insert_id = 0;
};

class MysqlConnection : public PoolSlot {
public:
    // Connects to the server of `address`, into its database when `with_database`.
    static Result<std::unique_ptr<MysqlConnection>> connect(const MysqlAddress& address, bool with_database);
    ~MysqlConnection();
    MysqlConnection(const MysqlConnection&) = delete;
    MysqlConnection& operator=(const MysqlConnection&) = delete;

    // Runs one statement; `args` take the "?" placeholders in order, the ones without a value
    // are NULL.
    Result<MysqlOutcome> execute(const std::string& query, const std::vector<Argument>& args);
    // Runs one statement and appends the JSON array of its rows to `out`.
    Result<Unit> select(const std::string& query, const std::vector<Argument>& args, std::string& out);

    // An idle connection is lent when the server still answers and no transaction is open.
    bool ready_for_use();
    bool in_transaction() const;
    bool restore_clean_state();

private:
    MysqlConnection(MYSQL* handle, std::string secret) : handle_(handle), secret_(std::move(secret)) {}
    std::string failure(unsigned code, const char* message) const;
    MYSQL* handle_;
    std::string secret_;  // kept out of every error text
};

using MysqlPool = ConnectionPool<MysqlConnection>;

// Whether the server of `address` has its database: a check that cannot be made answers false.
bool mysql_database_exists(const MysqlAddress& address);
// Creates the database of `address` (its name as a back-quoted identifier).
Result<Unit> create_mysql_database(const MysqlAddress& address);
// A pool on the database of `address`, its first connection opened.
Result<std::shared_ptr<MysqlPool>> open_mysql_pool(const MysqlAddress& address, PoolOptions options = {});

// `name` between back quotes, inner back quotes doubled.
std::string mysql_identifier(std::string_view name);

}  // namespace vantrel::sql_channel
