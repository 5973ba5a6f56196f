// A database loaded into the SQL channel: its pool, of SQLite or MySQL kind, and the ways of
// running a statement on it. Each statement borrows one pooled connection and gives it back
// before its rows are converted to JSON (SQLite) or once they are (MySQL).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql_channel/arguments.hpp"
#include "sql_channel/decode.hpp"
#include "sql_channel/mysql.hpp"
#include "sql_channel/pool.hpp"

namespace vantrel::sql_channel {

struct ExecuteOutcome {
    uint64_t rows_affected = 0;
    // SQLite's row id is signed, the MySQL server's id unsigned; both are written as a number.
    int64_t last_insert_id = 0;
    uint64_t last_insert_id_unsigned = 0;
    bool unsigned_id = false;
    std::string last_insert_id_text() const {
        return unsigned_id ? std::to_string(last_insert_id_unsigned) : std::to_string(last_insert_id);
    }
};

// One statement of a transaction; a `skippable` one that fails is undone alone and the
// transaction goes on.
struct TransactionStep {
    std::string query;
    std::vector<Argument> values;
    bool skippable = false;
};

// Consecutive skippable steps run in groups of at most this many under one savepoint; a group
// in which a step fails is undone and done again step by step.
inline constexpr size_t kSkippableGroup = 64;

inline constexpr std::string_view kSqliteOnlyTransactions = "transactions are only supported on sqlite databases";

// Runs `steps` on `lent`, inside the transaction it holds, appending one outcome per step to
// `outcomes`: the step's own, or the error text of a skippable step undone alone. A step that
// is not skippable and fails answers its error; what ran before it stays in the transaction.
Result<Unit> run_steps(PooledConnection& lent, const std::vector<TransactionStep>& steps,
                       std::vector<Result<ExecuteOutcome>>& outcomes);

// Where the time of a fetch went, in milliseconds.
struct FetchTiming {
    double pool_ms = 0;
    double read_ms = 0;
};

// Milliseconds of the monotonic clock since `start`, with their fraction.
double elapsed_ms(Clock::time_point start);

class DbPool {
public:
    explicit DbPool(std::shared_ptr<SqlitePool> pool) : sqlite_(std::move(pool)) {}
    explicit DbPool(std::shared_ptr<MysqlPool> pool) : mysql_(std::move(pool)) {}

    bool is_mysql() const { return mysql_ != nullptr; }

    // Runs every statement of `query` on one connection. The rows affected are those the
    // statements changed themselves; the last insert id is the connection's.
    Result<ExecuteOutcome> execute(const std::string& query, const std::vector<Argument>& args);

    // SQLite: fetches every row of every statement of `query`.
    Result<std::vector<RawRows>> sqlite_query(const std::string& query, const std::vector<Argument>& args,
                                              FetchTiming* timing = nullptr);
    // MySQL: appends the JSON array of the rows of `query` to `out`.
    Result<Unit> mysql_query(const std::string& query, const std::vector<Argument>& args, std::string& out);

    // SQLite: runs `steps` in one transaction on one connection, committed at the end. Each
    // step answers its outcome or, for a skippable step that failed, its error text. A step
    // that is not skippable and fails, or a failed commit, rolls everything back and answers
    // that error. Nothing stays open once the call returns.
    Result<std::vector<Result<ExecuteOutcome>>> transaction(const std::vector<TransactionStep>& steps);

    // SQLite: a connection of the pool, lent for as long as the lease is kept.
    Result<SqlitePool::Lease> lend() {
        if (!sqlite_) return err(std::string(kSqliteOnlyTransactions));
        return sqlite_->acquire();
    }

    void close() {
        if (sqlite_) sqlite_->close();
        if (mysql_) mysql_->close();
    }
    SqlitePool& pool() { return *sqlite_; }

private:
    std::shared_ptr<SqlitePool> sqlite_;
    std::shared_ptr<MysqlPool> mysql_;
};

}  // namespace vantrel::sql_channel
