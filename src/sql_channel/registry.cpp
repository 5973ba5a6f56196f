#include "sql_channel/registry.hpp"

namespace vantrel::sql_channel {

std::shared_ptr<DbPool> DbInstances::find(const std::string& name) const {
    auto it = pools_.find(name);
    return it == pools_.end() ? nullptr : it->second;
}

std::vector<std::string> DbInstances::names() const {
    std::vector<std::string> out;
    out.reserve(pools_.size());
    for (const auto& [name, pool] : pools_) out.push_back(name);
    return out;
}

void DbInstances::put(const std::string& name, std::shared_ptr<DbPool> pool) {
    std::shared_ptr<DbPool> replaced;
    std::unique_lock guard(lock_);
    auto& slot = pools_[name];
    replaced = std::move(slot);
    slot = std::move(pool);
    guard.unlock();
    // `replaced` goes here, outside the lock; its statements still hold it if they run.
}

DbInstances& instances() {
    static DbInstances* registry = new DbInstances();  // lives until the process ends
    return *registry;
}

}  // namespace vantrel::sql_channel
