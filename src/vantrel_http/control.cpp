/*
 * Tracks operation ids that callers reserve, run and cancel, in one process-wide registry guarded
 * by its mutex. reserve creates an id owned by a caller for a limited time; RequestLease::start
 * claims such an id, or reserves a fresh one, and marks it running, and the lease's destructor
 * removes it. cancel removes a reservation not yet running, or asks a running one to stop through
 * its StopSignal, whose waker is woken outside any lock.
 */
#include "vantrel_http/control.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "util/secure.hpp"
#include "util/text.hpp"
#include "vantrel_http/budgets.hpp"

namespace vantrel::vantrel_http::control {

void StopSignal::keep_waker(std::shared_ptr<https_client::Waker> waker) {
    std::lock_guard guard(mutex_);
    waker_ = std::move(waker);
}

void StopSignal::stop() {
    stopped_.exchange(true);
    std::shared_ptr<https_client::Waker> waker;
    {
        std::lock_guard guard(mutex_);
        // The waker is taken out under the lock, so one kept waker is woken at most once, and
        // outside the lock.
        waker = std::move(waker_);
    }
    if (waker) waker->wake();
}

std::chrono::milliseconds reservation_lifetime() { return budget("reservation", std::chrono::seconds(30)); }

void Registry::purge(Clock::time_point now) {
    // Running entries are not expired here; the lease's destructor removes them.
    std::erase_if(entries, [now](const auto& item) { return !item.second.running && item.second.deadline <= now; });
}

Result<std::string> Registry::reserve(const std::string& owner, Clock::time_point now) {
    purge(now);
    // Capacity, counter exhaustion and a random failure all give the same refusal.
    if (entries.size() >= kCapacity || next == UINT64_MAX) return err(kReservationRefused);
    auto random = secure::random_bytes(24);
    if (!random) return err(kReservationRefused);
    ++next;
    char counter[17];
    std::snprintf(counter, sizeof counter, "%016llx", static_cast<unsigned long long>(next));
    // 48 hex digits from 24 random bytes, then the counter as 16 digits, e.g. ending
    // 0000000000000001 for the first id; the counter keeps ids distinct even if random bytes
    // repeat.
    std::string id = text::hex_lower(random.value()) + counter;
    Entry entry;
    entry.owner = owner;
    entry.deadline = now + reservation_lifetime();
    entries.emplace(id, std::move(entry));
    return id;
}

std::shared_ptr<Shared> registry() {
    // A function-local static is initialized once, thread-safely; leases hold their own shared_ptr
    // to it.
    static const std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    return shared;
}

std::string to_json_text(const Reservation& r) {
    nlohmann::ordered_json j;
    j["protocol"] = r.protocol;
    j["id"] = r.id;
    return j.dump();
}

std::string to_json_text(const CancelReport& r) {
    nlohmann::ordered_json j;
    j["execution"] = r.execution;
    j["effect"] = r.effect;
    return j.dump();
}

Result<Reservation> reserve(const std::string& owner) {
    auto shared = registry();
    std::lock_guard guard(shared->mutex);
    auto id = shared->registry.reserve(owner, Clock::now());
    if (!id) return Error{id.error()};
    return Reservation{1, std::move(id).value()};
}

CancelReport cancel(const std::string& owner, const std::string& id) {
    auto shared = registry();
    std::shared_ptr<StopSignal> stop;
    CancelReport report{"unknown", "unknown"};
    {
        std::lock_guard guard(shared->mutex);
        auto& reg = shared->registry;
        reg.purge(Clock::now());
        auto it = reg.entries.find(id);
        // An id owned by another caller gets the same report as an absent one.
        if (it == reg.entries.end() || it->second.owner != owner) return report;
        stop = it->second.stop;
        // A running entry stays until its lease ends; only the stop is requested.
        if (it->second.running) {
            report = {"stop_requested", "unknown"};
        } else {
            reg.entries.erase(it);
            report = {"stopped", "not_attempted"};
        }
    }
    // Called after the lock is released; the local pointer keeps the signal alive after the erase.
    stop->stop();
    return report;
}

Result<RequestLease> RequestLease::start(const std::string& owner, const std::optional<std::string>& id) {
    auto shared = registry();
    std::lock_guard guard(shared->mutex);
    auto& reg = shared->registry;
    const auto now = Clock::now();
    std::string claimed;
    if (id) {
        claimed = *id;
    } else {
        // Reserving under the same lock keeps any other thread from claiming the fresh id first.
        auto fresh = reg.reserve(owner, now);
        if (!fresh) return Error{fresh.error()};
        claimed = std::move(fresh).value();
    }
    reg.purge(now);
    auto it = reg.entries.find(claimed);
    // Refuses an id that is unknown, expired, owned by another caller, already running or already
    // asked to stop.
    if (it == reg.entries.end() || it->second.owner != owner || it->second.running || it->second.stop->stop_requested())
        return err(kOperationUnknown);
    it->second.running = true;
    return RequestLease(std::move(claimed), shared, it->second.stop);
}

RequestLease::~RequestLease() {
    if (!registry_) return;  // moved from
    std::lock_guard guard(registry_->mutex);
    // Removes the entry whether or not a stop was requested.
    registry_->registry.entries.erase(id_);
}

}  // namespace vantrel::vantrel_http::control
