// A database loaded into the SQL channel: its pool and the two ways of running a statement
// on it. Each statement borrows one pooled connection and gives it back before its rows are
// converted to JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql_channel/arguments.hpp"
#include "sql_channel/decode.hpp"
#include "sql_channel/pool.hpp"

namespace vantrel::sql_channel {

struct ExecuteOutcome {
    uint64_t rows_affected = 0;
    int64_t last_insert_id = 0;
};

// Where the time of a fetch went, in milliseconds.
struct FetchTiming {
    double pool_ms = 0;
    double read_ms = 0;
};

// Milliseconds of the monotonic clock since `start`, with their fraction.
double elapsed_ms(Clock::time_point start);

class DbPool {
public:
    explicit DbPool(std::shared_ptr<SqlitePool> pool) : pool_(std::move(pool)) {}

    // Runs every statement of `query` on one connection. The rows affected are those the
    // statements changed themselves; the last insert id is the connection's.
    Result<ExecuteOutcome> execute(const std::string& query, const std::vector<Argument>& args);

    // Fetches every row of every statement of `query`.
    Result<std::vector<RawRows>> sqlite_query(const std::string& query, const std::vector<Argument>& args,
                                              FetchTiming* timing = nullptr);

    void close() { pool_->close(); }
    SqlitePool& pool() { return *pool_; }

private:
    std::shared_ptr<SqlitePool> pool_;
};

}  // namespace vantrel::sql_channel
