// The connection pool of one database of the SQL channel, the same for both kinds (SQLite
// files, MySQL servers): at most N connections open, waiters served in arrival order within
// an acquisition time-out, idle and old connections retired, an idle connection checked
// before it is lent. A connection given back is first put in a clean state (an open
// transaction rolled back, the switches statements may have changed restored), so that no
// later statement runs inside a transaction it did not begin; one that cannot be is closed.
//
// A pooled connection type derives from PoolSlot and provides
//   bool ready_for_use();        the check before an idle connection is lent
//   bool restore_clean_state();  false when the connection must be closed
#pragma once

#include <algorithm>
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
#include "sql_channel/error.hpp"
#include "util/result.hpp"

namespace vantrel::sql_channel {

using Clock = std::chrono::steady_clock;

struct PoolOptions {
    size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    // SQLite only.
    size_t statement_cache = 100;
    std::chrono::milliseconds busy_timeout{5'000};
    // The clock that ages connections (idle time, lifetime); the steady clock when
    // empty.
    std::function<Clock::time_point()> now;
};

// The ages a pool keeps on each of its connections.
struct PoolSlot {
    Clock::time_point opened_at{};
    Clock::time_point idle_since{};
};

template <class Conn>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Conn>> {
public:
    using Connector = std::function<Result<std::unique_ptr<Conn>>()>;

    // A connection lent to one statement; given back to its pool when the lease ends.
    class Lease {
    public:
        Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                give_back();
                pool_ = std::move(other.pool_);
                conn_ = std::move(other.conn_);
            }
            return *this;
        }
        ~Lease() { give_back(); }
        Conn* operator->() const { return conn_.get(); }
        Conn& operator*() const { return *conn_; }
        void give_back() {
            if (!pool_ || !conn_) return;
            pool_->give_back(std::move(conn_));
            pool_.reset();
        }

    private:
        std::shared_ptr<ConnectionPool> pool_;
        std::unique_ptr<Conn> conn_;
    };

    // Opens the pool and its first connection, which is kept idle.
    static Result<std::shared_ptr<ConnectionPool>> open(Connector connect, PoolOptions options = {}) {
        std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(connect), std::move(options)));
        auto first = pool->acquire();
        if (!first) return Error{first.error()};
        first.value().give_back();
        return pool;
    }

    // Lends a connection: an idle one that passes its check, or a new one while fewer than
    // the limit are open. Errors: the closed pool's text, the time-out's text, the error of
    // opening a connection.
    Result<Lease> acquire() {
        std::unique_lock lock(mutex_);
        if (closed_) return err(std::string(error::kPoolClosed));
        const uint64_t ticket = next_ticket_++;
        waiting_.push_back(ticket);
        const auto deadline = Clock::now() + options_.acquire_timeout;
        // The ticket stays at the head of the queue while an idle connection is checked.
        auto leave_queue = [&] {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
            changed_.notify_all();
        };
        for (;;) {
            if (closed_) {
                leave_queue();
                return err(std::string(error::kPoolClosed));
            }
            if (waiting_.front() == ticket) {
                retire_expired_locked(now());
                if (!idle_.empty()) {
                    auto conn = std::move(idle_.back());
                    idle_.pop_back();
                    lock.unlock();
                    const bool usable = conn->ready_for_use();
                    if (!usable) conn.reset();
                    lock.lock();
                    if (usable) {
                        leave_queue();
                        return Lease(this->shared_from_this(), std::move(conn));
                    }
                    --open_;
                    continue;
                }
                if (open_ < options_.max_connections) {
                    // Opening may take long: the waiters behind go on meanwhile.
                    ++open_;
                    leave_queue();
                    lock.unlock();
                    auto conn = connect_();
                    if (!conn) {
                        lock.lock();
                        --open_;
                        changed_.notify_all();
                        return Error{conn.error()};
                    }
                    conn.value()->opened_at = conn.value()->idle_since = now();
                    return Lease(this->shared_from_this(), std::move(conn.value()));
                }
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
                leave_queue();
                return err(std::string(error::kPoolTimedOut));
            }
        }
    }

    // Refuses new statements, closes the idle connections at once, then waits until every
    // connection lent out has come back and closes it too.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        open_ -= idle_.size();
        idle_.clear();
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ == 0; });
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    size_t open_connections() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    size_t idle_connections() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }
    const PoolOptions& options() const { return options_; }
    Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

private:
    ConnectionPool(Connector connect, PoolOptions options) : connect_(std::move(connect)), options_(std::move(options)) {}

    bool expired(const Conn& conn, Clock::time_point at) const {
        return at - conn.idle_since >= options_.idle_timeout || at - conn.opened_at >= options_.max_lifetime;
    }
    void retire_expired_locked(Clock::time_point at) {
        auto gone = std::remove_if(idle_.begin(), idle_.end(), [&](const auto& conn) { return expired(*conn, at); });
        open_ -= static_cast<size_t>(idle_.end() - gone);
        idle_.erase(gone, idle_.end());
    }
    void give_back(std::unique_ptr<Conn> conn) {
        const bool clean = conn->restore_clean_state();
        const auto at = now();
        std::lock_guard lock(mutex_);
        if (!clean || closed_ || expired(*conn, at)) {
            conn.reset();
            --open_;
        } else {
            conn->idle_since = at;
            idle_.push_back(std::move(conn));
        }
        retire_expired_locked(at);
        changed_.notify_all();
    }

    const Connector connect_;
    const PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Conn>> idle_;  // most recently given back last
    std::deque<uint64_t> waiting_;            // tickets in arrival order
    uint64_t next_ticket_ = 0;
    size_t open_ = 0;  // idle, lent out, or being opened
    bool closed_ = false;
};

// One open connection of a SQLite pool, with its cache of prepared statements.
class PooledConnection : public PoolSlot {
public:
    PooledConnection(db::Connection connection, size_t cache_limit)
        : connection_(std::move(connection)), cache_limit_(cache_limit) {}

    db::Connection& connection() { return connection_; }

    // Runs `each` on every statement of `sql` in text order, preparing each one after the
    // previous has run (a batch may create what its next statements use). A text that holds
    // one statement is prepared once and kept in the cache. Every statement is reset after
    // `each`, whatever it answered; the first failure stops the text.
    using StatementStep = std::function<Result<Unit>(db::Statement&)>;
    Result<Unit> run(const std::string& sql, const StatementStep& each);

    // An idle connection is lent only outside any transaction.
    bool ready_for_use() { return connection_.autocommit(); }
    bool in_transaction() const { return !connection_.autocommit(); }
    // Puts the connection back in its clean state; false when it cannot be and must be closed.
    bool restore_clean_state();

private:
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
};

using SqlitePool = ConnectionPool<PooledConnection>;

// A pool on an existing SQLite file, its first connection opened.
Result<std::shared_ptr<SqlitePool>> open_sqlite_pool(std::filesystem::path file, PoolOptions options = {});

}  // namespace vantrel::sql_channel
