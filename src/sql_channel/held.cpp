/*
 * Keeps transactions open across calls, each on a connection lent from a pool and found by a
 * numeric handle. begin opens and files one; steps, commit and rollback look it up with find,
 * which marks it running, then work under the entry's own mutex. A watcher thread, started by the
 * first begin, ends entries idle past their timeout. In every method here the table mutex is let
 * go before an entry's mutex is taken.
 */
#include "sql_channel/held.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace vantrel::sql_channel {

namespace {

std::string not_held(uint64_t handle) {
    return text::fill("no transaction is held under handle {}", {std::to_string(handle)});
}

}  // namespace

HeldTransactions::~HeldTransactions() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under the table mutex, so the watcher sees it when this notify wakes
        // it.
        stopping_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // Entries still held once the watcher has stopped are ended here.
    release_all();
}

Result<uint64_t> HeldTransactions::begin(const std::string& db, const std::shared_ptr<DbPool>& pool,
                                         std::chrono::milliseconds idle_timeout) {
    auto lease = pool->lend();
    if (!lease) return Error{lease.error()};
    // If BEGIN IMMEDIATE fails, no entry is filed and no handle given.
    if (auto begun = lease.value()->connection().exec("BEGIN IMMEDIATE"); !begun) return Error{begun.error()};
    auto held = std::make_shared<Held>();
    held->db = db;
    held->lease.emplace(std::move(lease.value()));
    // Example: 0 ms or less gives 0, due at the watcher's next pass; a request above
    // kHeldIdleTimeout is cut down to it.
    held->idle_timeout = std::clamp(idle_timeout, std::chrono::milliseconds(0), kHeldIdleTimeout);
    std::lock_guard lock(mutex_);
    held->idle_since = Clock::now();
    const uint64_t handle = next_++;
    held_.emplace(handle, std::move(held));
    // The watcher starts with the first held transaction and lives until the destructor.
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    changed_.notify_all();
    return handle;
}

// The entry of `handle`, marked as running a call (the watcher leaves it alone until the mark
// is taken off), or null.
std::shared_ptr<HeldTransactions::Held> HeldTransactions::find(uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(handle);
    if (it == held_.end()) return nullptr;
    // steps takes this mark off at its end; finish takes the entry out of the table instead.
    ++it->second->running;
    return it->second;
}

void HeldTransactions::forget(uint64_t handle) {
    std::lock_guard lock(mutex_);
    held_.erase(handle);
}

Result<std::vector<Result<ExecuteOutcome>>> HeldTransactions::steps(uint64_t handle,
                                                                     const std::vector<TransactionStep>& steps,
                                                                     std::optional<uint64_t> seq) {
    auto held = find(handle);
    if (!held) return err(not_held(handle));
    Result<std::vector<Result<ExecuteOutcome>>> answer = err(not_held(handle));
    // ended stays true on every path but full success, so any failure ends the transaction and
    // drops its handle.
    bool ended = true;
    {
        std::unique_lock running(held->mutex);
        // With a seq, the call waits until that many calls have run, or the lease is gone.
        // Example: after two calls, seq 2 runs now while seq 3 waits for it; waiting past
        // kHeldIdleTimeout fails and ends the transaction.
        const bool in_turn = !seq || held->turn.wait_for(running, kHeldIdleTimeout, [&] {
            return !held->lease || held->calls == *seq;
        });
        if (!in_turn) {
            answer = err(text::fill("steps {} of the transaction held under handle {} did not come in turn",
                                    {std::to_string(*seq), std::to_string(handle)}));
        }
        if (held->lease && in_turn) {
            PooledConnection& lent = **held->lease;
            std::vector<Result<ExecuteOutcome>> outcomes;
            if (auto ran = run_steps(lent, steps, outcomes); !ran) answer = Error{ran.error()};
            else if (!lent.in_transaction())
                answer = err(text::fill("the transaction held under handle {} was ended by one of its statements",
                                        {std::to_string(handle)}));
            else answer = std::move(outcomes), ended = false;
            // Every call that ran statements counts, failed or not, and the notify wakes callers
            // waiting their turn.
            ++held->calls;
            held->turn.notify_all();
        }
        if (ended) end(*held);
    }
    std::lock_guard lock(mutex_);
    // Dropping the running mark and resetting idle_since let the watcher time the entry anew; the
    // notify makes it recompute its deadline.
    --held->running;
    held->idle_since = Clock::now();
    if (ended) held_.erase(handle);
    changed_.notify_all();
    return answer;
}

Result<Unit> HeldTransactions::commit(uint64_t handle) { return finish(handle, true); }

Result<Unit> HeldTransactions::rollback(uint64_t handle) { return finish(handle, false); }

Result<Unit> HeldTransactions::finish(uint64_t handle, bool commit) {
    auto held = find(handle);
    if (!held) return err(not_held(handle));
    // Out of the table first, so no later find reaches it; a call already inside is waited for by
    // the lock below.
    forget(handle);
    std::lock_guard running(held->mutex);
    if (!held->lease) return err(not_held(handle));
    // Rollback executes nothing here. A failed COMMIT returns its error, yet the entry is still
    // ended and its handle gone.
    Result<Unit> ended = commit ? (*held->lease)->connection().exec("COMMIT") : Result<Unit>(Unit{});
    end(*held);  // what the commit left open is rolled back on the way back to the pool
    return ended;
}

template <class Pick>
void HeldTransactions::release_where(Pick pick) {
    std::vector<std::shared_ptr<Held>> taken;
    {
        std::lock_guard lock(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (pick(*it->second)) {
                // Entries leave the table under its lock and are ended after it is released, each
                // under its own mutex so a running call finishes first.
                taken.push_back(std::move(it->second));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& held : taken) {
        std::lock_guard running(held->mutex);
        end(*held);
    }
}

void HeldTransactions::release(const std::string& db) {
    release_where([&](const Held& held) { return held.db == db; });
}

void HeldTransactions::release_all() {
    release_where([](const Held&) { return true; });
}

size_t HeldTransactions::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void HeldTransactions::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        std::vector<std::shared_ptr<Held>> idle;
        // Entries with a running call get no deadline; the end of that call notifies, and the scan
        // runs again.
        for (auto it = held_.begin(); it != held_.end();) {
            Held& held = *it->second;
            const auto deadline = held.idle_since + held.idle_timeout;
            if (held.running == 0 && deadline <= now) {
                idle.push_back(std::move(it->second));
                it = held_.erase(it);
                continue;
            }
            if (held.running == 0) next = next ? std::min(*next, deadline) : deadline;
            ++it;
        }
        if (!idle.empty()) {
            // No call runs in them, and none can start: they are out of the table.
            lock.unlock();
            // Ending waits on an entry's mutex, so the table lock is let go meanwhile; the scan
            // then starts over.
            for (auto& held : idle) {
                std::lock_guard running(held->mutex);
                end(*held);
            }
            idle.clear();
            lock.lock();
            continue;
        }
        // Sleeps until the earliest idle deadline, or, with none, until a notify.
        if (next) changed_.wait_until(lock, *next);
        else changed_.wait(lock);
    }
}

}  // namespace vantrel::sql_channel
