/*
 * One process-wide sink guarded by a mutex; emit copies the shared pointer under the lock and
 * calls it outside, so a call running when the sink is replaced finishes on the old one.
 */
#include "runtime/events.hpp"

#include <memory>
#include <mutex>

namespace vantrel::events {

namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void set_sink(Sink sink) {
    // An empty function is stored as no sink, so emit drops events.
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard guard(state().mutex);
    state().sink = std::move(next);
}

void emit(const std::string& name, const nlohmann::json& payload) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard guard(state().mutex);
        sink = state().sink;
    }
    if (sink) (*sink)(name, payload);  // outside the lock: a sink may emit or replace itself
}

}  // namespace vantrel::events
