/*
 * Implements the SQLite side of the pool. `run` splits a SQL text into statements, prepares and
 * runs each in turn, and keeps a text that holds one statement in an LRU cache of prepared
 * statements. `restore_clean_state` undoes transaction and switch changes before reuse.
 * `open_sqlite_pool` builds the connector that opens and configures each connection.
 */
#include "sql_channel/pool.hpp"

#include <algorithm>


namespace vantrel::sql_channel {

namespace {

// True for an empty or all-whitespace view; `run` uses it to tell that no statement follows.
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
    // A hit moves to the front, keeping the least recently used entry at the back for eviction.
    cache_.splice(cache_.begin(), cache_, it->second);
    return &it->second->statement;
}

// A limit of 0 disables caching. At the limit the back entry is evicted, its index entry first,
// because the index key views that node's string.
void PooledConnection::remember(const std::string& sql, db::Statement statement) {
    if (cache_limit_ == 0) return;
    if (cache_.size() >= cache_limit_) {
        index_.erase(cache_.back().sql);
        cache_.pop_back();
    }
    cache_.push_front(Cached{sql, std::move(statement)});
    // The key views the node's own `sql`, which lives as long as the node.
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
        // Nothing consumed means nothing is left to prepare; stopping avoids looping for ever.
        if (used == 0) break;
        offset += used;
        // A piece holding only a comment or ";" prepares to nothing and is skipped.
        if (prepared.value().empty()) continue;
        // Cached only when the first statement is the whole text: "SELECT 1;  " is kept, but
        // "SELECT 1; SELECT 2" runs uncached.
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
    // A ROLLBACK that left autocommit off still counts as failure, so the pool closes the
    // connection.
    if (!connection_.autocommit()) return false;
    if (!connection_.foreign_keys() && !connection_.set_foreign_keys(true)) return false;
    if (connection_.writable_schema() && !connection_.set_writable_schema(false)) return false;
    return true;
}

// --- The SQLite pool ---------------------------------------------------------------------

Result<std::shared_ptr<SqlitePool>> open_sqlite_pool(std::filesystem::path file, PoolOptions options) {
    const auto cache = options.statement_cache;
    const auto busy = options.busy_timeout;
    auto connect = [file = std::move(file), cache, busy]() -> Result<std::unique_ptr<PooledConnection>> {
        // No SQLite mutex: a connection is only used by the lease holding it.
        auto opened = db::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        if (!opened) return Error{opened.error()};
        db::Connection& conn = opened.value();
        if (auto r = conn.set_busy_timeout(busy); !r) return Error{r.error()};
        if (auto r = conn.set_foreign_keys(true); !r) return Error{r.error()};
        return std::make_unique<PooledConnection>(std::move(conn), cache);
    };
    return SqlitePool::open(std::move(connect), std::move(options));
}

}  // namespace vantrel::sql_channel
