// `DbInstances`: the databases loaded into the SQL channel, each name with its one pool,
// behind one reader-writer lock served in arrival order. Statements and "close" hold the read
// side for their whole run; "load" takes the write side only to put its pool in. Entries are
// never removed: a closed pool stays under its name until the next "load" of that name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sql_channel/fifo_rwlock.hpp"
#include "sql_channel/held.hpp"
#include "sql_channel/wrapper.hpp"

namespace vantrel::sql_channel {

class DbInstances {
public:
    // Read side: held while the guard lives.
    std::shared_lock<FifoRwLock> read() { return std::shared_lock<FifoRwLock>(lock_); }

    // With the read side held: the pool under exactly this name, or null.
    std::shared_ptr<DbPool> find(const std::string& name) const;
    // With the read side held: every name, in name order.
    std::vector<std::string> names() const;

    // Takes the write side and puts `pool` under `name`. A pool it replaces is released
    // without being closed: it closes once the statements still using it are done.
    void put(const std::string& name, std::shared_ptr<DbPool> pool);

    // The transactions held across calls on these databases.
    HeldTransactions& held() { return held_; }

private:
    FifoRwLock lock_;
    std::map<std::string, std::shared_ptr<DbPool>> pools_;
    HeldTransactions held_;  // declared last: its transactions end before the pools go
};

// The registry of the process, created empty on first use.
DbInstances& instances();

}  // namespace vantrel::sql_channel
