// The connection pool of one SQLite database of the SQL channel: at most N connections open,
// waiters served in arrival order within an acquisition time-out, idle and old connections
// retired, prepared statements reused per connection. A connection given back is first put in
// a clean state: an open transaction is rolled back and the connection switches the
// statements may have changed (foreign keys, writable schema) are restored, so that no later
// statement runs inside a transaction it did not begin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace vantrel::sql_channel {

using Clock = std::chrono::steady_clock;

struct PoolOptions {
    size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    size_t statement_cache = 100;
    std::chrono::milliseconds busy_timeout{5'000};
    // The clock that ages connections (idle time, lifetime); the steady clock when empty.
    std::function<Clock::time_point()> now;
};

// One open connection of a pool, with its cache of prepared statements.
class PooledConnection {
public:
    PooledConnection(db::Connection connection, size_t cache_limit, Clock::time_point opened_at)
        : connection_(std::move(connection)), cache_limit_(cache_limit), opened_at_(opened_at), idle_since_(opened_at) {}

    db::Connection& connection() { return connection_; }

    // Runs `each` on every statement of `sql` in text order, preparing each one after the
    // previous has run (a batch may create what its next statements use). A text that holds
    // one statement is prepared once and kept in the cache. Every statement is reset after
    // `each`, whatever it answered; the first failure stops the text.
    using StatementStep = std::function<Result<Unit>(db::Statement&)>;
    Result<Unit> run(const std::string& sql, const StatementStep& each);

    // Puts the connection back in its clean state; false when it cannot be and must be closed.
    bool restore_clean_state();

private:
    friend class SqlitePool;
    struct Cached {
        std::string sql;
        db::Statement statement;
    };
    db::Statement* cached(const std::string& sql);
    void remember(const std::string& sql, db::Statement statement);

    db::Connection connection_;
    size_t cache_limit_;
    std::list<Cached> cache_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Cached>::iterator> index_;
    Clock::time_point opened_at_;
    Clock::time_point idle_since_;
};

class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
public:
    // A connection lent to one statement; given back to its pool when the lease ends.
    class Lease {
    public:
        Lease(std::shared_ptr<SqlitePool> pool, std::unique_ptr<PooledConnection> conn)
            : pool_(std::move(pool)), conn_(std::move(conn)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() { give_back(); }
        PooledConnection* operator->() const { return conn_.get(); }
        PooledConnection& operator*() const { return *conn_; }
        void give_back();

    private:
        std::shared_ptr<SqlitePool> pool_;
        std::unique_ptr<PooledConnection> conn_;
    };

    // Opens the pool on an existing file and its first connection, which is kept idle.
    static Result<std::shared_ptr<SqlitePool>> open(std::filesystem::path file, PoolOptions options = {});
    ~SqlitePool();

    // Lends a connection: an idle one, or a new one while fewer than the limit are open.
    // Errors: the closed pool's text, the time-out's text, SQLite's error on opening.
    Result<Lease> acquire();

    // Refuses new statements, closes the idle connections at once, then waits until every
    // connection lent out has come back and closes it too.
    void close();
    bool closed() const;

    size_t open_connections() const;
    size_t idle_connections() const;
    const std::filesystem::path& file() const { return file_; }

private:
    SqlitePool(std::filesystem::path file, PoolOptions options) : file_(std::move(file)), options_(std::move(options)) {}
    Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
    Result<std::unique_ptr<PooledConnection>> connect();
    void retire_expired_locked(Clock::time_point now);
    bool expired(const PooledConnection& conn, Clock::time_point now) const;
    void give_back(std::unique_ptr<PooledConnection> conn);

    const std::filesystem::path file_;
    const PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<PooledConnection>> idle_;  // most recently given back last
    std::deque<uint64_t> waiting_;                        // tickets in arrival order
    uint64_t next_ticket_ = 0;
    size_t open_ = 0;  // idle, lent out, or being opened
    bool closed_ = false;
};

}  // namespace vantrel::sql_channel
