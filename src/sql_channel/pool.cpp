#include "sql_channel/pool.hpp"

#include <algorithm>

#include "sql_channel/error.hpp"

namespace vantrel::sql_channel {

namespace {

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

// Resets a statement when its step is over, whatever it answered: a statement left on a row
// would keep its read transaction open.
struct ResetOnExit {
    db::Statement& statement;
    ~ResetOnExit() { statement.reset(); }
};

Result<Unit> run_one(db::Statement& statement, const PooledConnection::StatementStep& each) {
    ResetOnExit guard{statement};
    return each(statement);
}

}  // namespace

// --- PooledConnection --------------------------------------------------------------------

db::Statement* PooledConnection::cached(const std::string& sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    cache_.splice(cache_.begin(), cache_, it->second);
    return &it->second->statement;
}

void PooledConnection::remember(const std::string& sql, db::Statement statement) {
    if (cache_limit_ == 0) return;
    if (cache_.size() >= cache_limit_) {
        index_.erase(cache_.back().sql);
        cache_.pop_back();
    }
    cache_.push_front(Cached{sql, std::move(statement)});
    index_.emplace(cache_.front().sql, cache_.begin());
}

Result<Unit> PooledConnection::run(const std::string& sql, const StatementStep& each) {
    if (db::Statement* statement = cached(sql)) return run_one(*statement, each);

    size_t offset = 0;
    bool first = true;
    while (offset < sql.size()) {
        std::string_view rest = std::string_view(sql).substr(offset);
        size_t used = 0;
        auto prepared = connection_.prepare(rest, &used, first);
        if (!prepared) return Error{prepared.error()};
        if (used == 0) break;
        offset += used;
        if (prepared.value().empty()) continue;
        if (first && blank(std::string_view(sql).substr(offset))) {
            remember(sql, std::move(prepared.value()));
            return run_one(*cached(sql), each);
        }
        first = false;
        if (auto done = run_one(prepared.value(), each); !done) return done;
    }
    return Unit{};
}

bool PooledConnection::restore_clean_state() {
    if (!connection_.autocommit() && !connection_.exec("ROLLBACK")) return false;
    if (!connection_.autocommit()) return false;
    if (!connection_.foreign_keys() && !connection_.set_foreign_keys(true)) return false;
    if (connection_.writable_schema() && !connection_.set_writable_schema(false)) return false;
    return true;
}

// --- SqlitePool --------------------------------------------------------------------------

Result<std::shared_ptr<SqlitePool>> SqlitePool::open(std::filesystem::path file, PoolOptions options) {
    std::shared_ptr<SqlitePool> pool(new SqlitePool(std::move(file), std::move(options)));
    auto first = pool->acquire();
    if (!first) return Error{first.error()};
    first.value().give_back();
    return pool;
}

SqlitePool::~SqlitePool() = default;  // idle connections close with their owners

Result<std::unique_ptr<PooledConnection>> SqlitePool::connect() {
    auto opened = db::Connection::open(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!opened) return Error{opened.error()};
    db::Connection& conn = opened.value();
    if (auto r = conn.set_busy_timeout(options_.busy_timeout); !r) return Error{r.error()};
    if (auto r = conn.set_foreign_keys(true); !r) return Error{r.error()};
    return std::make_unique<PooledConnection>(std::move(conn), options_.statement_cache, now());
}

bool SqlitePool::expired(const PooledConnection& conn, Clock::time_point now) const {
    return now - conn.idle_since_ >= options_.idle_timeout || now - conn.opened_at_ >= options_.max_lifetime;
}

void SqlitePool::retire_expired_locked(Clock::time_point now) {
    auto gone = std::remove_if(idle_.begin(), idle_.end(), [&](const auto& conn) { return expired(*conn, now); });
    open_ -= static_cast<size_t>(idle_.end() - gone);
    idle_.erase(gone, idle_.end());
}

Result<SqlitePool::Lease> SqlitePool::acquire() {
    std::unique_lock lock(mutex_);
    if (closed_) return err(std::string(error::kPoolClosed));
    const uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const auto deadline = Clock::now() + options_.acquire_timeout;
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
            // An idle connection is checked before it is lent; one that fails is closed.
            while (!idle_.empty()) {
                auto conn = std::move(idle_.back());
                idle_.pop_back();
                if (conn->connection().autocommit()) {
                    leave_queue();
                    return Lease(shared_from_this(), std::move(conn));
                }
                --open_;
            }
            if (open_ < options_.max_connections) {
                ++open_;
                leave_queue();
                lock.unlock();
                auto conn = connect();
                if (!conn) {
                    lock.lock();
                    --open_;
                    changed_.notify_all();
                    return Error{conn.error()};
                }
                return Lease(shared_from_this(), std::move(conn.value()));
            }
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            leave_queue();
            return err(std::string(error::kPoolTimedOut));
        }
    }
}

void SqlitePool::Lease::give_back() {
    if (!pool_ || !conn_) return;
    pool_->give_back(std::move(conn_));
    pool_.reset();
}

void SqlitePool::give_back(std::unique_ptr<PooledConnection> conn) {
    const bool clean = conn->restore_clean_state();
    const auto at = now();
    std::lock_guard lock(mutex_);
    if (!clean || closed_ || expired(*conn, at)) {
        conn.reset();
        --open_;
    } else {
        conn->idle_since_ = at;
        idle_.push_back(std::move(conn));
    }
    retire_expired_locked(at);
    changed_.notify_all();
}

void SqlitePool::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    idle_.clear();
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ == 0; });
}

bool SqlitePool::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

size_t SqlitePool::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

size_t SqlitePool::idle_connections() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace vantrel::sql_channel
