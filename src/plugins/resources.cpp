/*
 * Keeps one table for the whole process that maps increasing ids to shared resources. add, find
 * and close each take the table's single mutex, so plug-in commands on different threads can use
 * it together. The "resources" plug-in gives the page the close operation.
 */
#include "plugins/resources.hpp"

#include <map>
#include <mutex>

#include "bridge/plugin_commands.hpp"
#include "util/text.hpp"

namespace vantrel::resources {

namespace {
struct Table {
    std::mutex mutex;
    // Pre-incremented in add, so the first id handed out is 1 and 0 is never issued.
    uint32_t last = 0;
    std::map<uint32_t, std::shared_ptr<Resource>> items;
};
Table& table() {
    // A function-local static is created on first use, and that creation is thread-safe under
    // C++11.
    static Table t;
    return t;
}
}  // namespace

uint32_t add(std::shared_ptr<Resource> resource) {
    Table& t = table();
    std::lock_guard guard(t.mutex);
    const uint32_t rid = ++t.last;
    t.items.emplace(rid, std::move(resource));
    return rid;
}

std::shared_ptr<Resource> find(uint32_t rid) {
    Table& t = table();
    std::lock_guard guard(t.mutex);
    auto it = t.items.find(rid);
    // Returns a copy of the shared pointer, so a resource that was found stays alive even if
    // another thread closes its id afterwards.
    return it == t.items.end() ? nullptr : it->second;
}

bool close(uint32_t rid) {
    Table& t = table();
    std::lock_guard guard(t.mutex);
    return t.items.erase(rid) > 0;
}

void register_resources_plugin() {
    plugin_commands::register_plugin(
        "resources", {{"close", commands::Mode::Immediate, [](commands::CommandCall& call) -> Result<commands::Json> {
                           const uint32_t rid = call.arg<uint32_t>("rid");
                           if (!close(rid)) return err(text::fill("ressource {} inconnue", {std::to_string(rid)}));
                           return commands::Json();
                       }}});
}

}  // namespace vantrel::resources
