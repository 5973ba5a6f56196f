// Transactions held by the SQL channel across calls: "begin" lends one connection of a SQLite
// database and opens a write transaction on it, answering a handle; "steps" runs statements in
// it, as many calls as the holder needs; "commit" or "rollback" ends it and gives the
// connection back. A held transaction never outlives its holder: it is rolled back when it has
// been idle past its time-out, when its database is closed, when the page is loaded again, and
// when a statement of it fails without being skippable. The connection goes back to its pool
// through the pool's own return, which puts it in its clean state.
//
// A second "begin" on the same file waits for the write lock as any writer does (the pool's
// busy time-out), then is refused with SQLite's "database is locked".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sql_channel/wrapper.hpp"

namespace vantrel::sql_channel {

// The longest a held transaction may stay idle; "begin" may ask for less.
inline constexpr std::chrono::milliseconds kHeldIdleTimeout{30'000};

class HeldTransactions {
public:
    HeldTransactions() = default;
    HeldTransactions(const HeldTransactions&) = delete;
    HeldTransactions& operator=(const HeldTransactions&) = delete;
    ~HeldTransactions();

    // Opens a write transaction on a connection of `pool`, held under the answered handle.
    Result<uint64_t> begin(const std::string& db, const std::shared_ptr<DbPool>& pool,
                           std::chrono::milliseconds idle_timeout = kHeldIdleTimeout);
    // Runs `steps` in the transaction of `handle`: one outcome per step, as "transaction".
    // A failure other than a skipped step rolls the transaction back and ends it. The calls of
    // one handle are numbered from 0 in the order they run; a call that gives its number `seq`
    // waits for its turn (a holder may send the next batch before the last one is done), and
    // one whose turn does not come within the idle time-out ends the transaction.
    Result<std::vector<Result<ExecuteOutcome>>> steps(uint64_t handle, const std::vector<TransactionStep>& steps,
                                                      std::optional<uint64_t> seq = std::nullopt);
    // Ends the transaction of `handle`; a commit that fails rolls it back.
    Result<Unit> commit(uint64_t handle);
    Result<Unit> rollback(uint64_t handle);

    // Rolls back every transaction held on `db`, waiting for a call that runs in one.
    void release(const std::string& db);
    // Rolls back every held transaction.
    void release_all();

    size_t held() const;

private:
    struct Held {
        std::mutex mutex;  // held by the call that runs in the transaction
        std::condition_variable turn;  // a call has run, or the transaction has ended
        uint64_t calls = 0;            // the number of the next call to run
        std::string db;
        std::optional<SqlitePool::Lease> lease;  // empty once the transaction has ended
        std::chrono::milliseconds idle_timeout{};
        Clock::time_point idle_since{};
        int running = 0;  // calls that found it and have not finished
    };

    std::shared_ptr<Held> find(uint64_t handle) const;
    void forget(uint64_t handle);
    Result<Unit> finish(uint64_t handle, bool commit);
    // Ends `held` (its mutex taken): the connection goes back and is rolled back there.
    static void end(Held& held) {
        held.lease.reset();
        held.turn.notify_all();
    }
    template <class Pick>
    void release_where(Pick pick);
    void watch();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::shared_ptr<Held>> held_;
    uint64_t next_ = 1;
    bool stopping_ = false;
    std::thread watcher_;  // rolls back the idle ones; started with the first "begin"
};

}  // namespace vantrel::sql_channel
