/*
 * Grants and releases leases by counting them in one process-wide map of installations, each
 * holding its databases, all behind one poisonable lock. admit checks an optional stamp against
 * the current generations, refuses conflicts, raises a generation for exclusive grants and returns
 * a Lease that remembers its installation, database and mode. release, called by the destructor or
 * directly, undoes exactly the count or flag that mode set. begin_switch is admit for an
 * installation-exclusive lease on a canonicalised folder, and inspect copies one installation's
 * counts for reading.
 */
#include "register/appel_context/lease.hpp"

#include "runtime/poisonable_lock.hpp"

namespace vantrel::appel_context {

namespace fs = std::filesystem;

namespace {

// Error texts answered to callers; the last is returned when a generation already stands at
// UINT64_MAX.
constexpr const char* kChanged = "appel_scope_changed";
constexpr const char* kBusy = "appel_scope_busy";
constexpr const char* kExhausted = "génération Appel épuisée";

// Installations are never removed: generations only grow for the life of the process.
struct Registry {
    runtime::PoisonableLock lock;
    std::map<std::string, InstallationState> installations;
};

Registry& registry() {
    // Allocated and never deleted, so the map is not destroyed at exit and a Lease released from
    // another static object's destructor still finds it.
    static Registry* r = new Registry;  // lives until the process ends
    return *r;
}

bool bump(uint64_t& generation) {
    // Refusing at UINT64_MAX keeps a generation from wrapping back to 0, a value older stamps may
    // carry.
    if (generation == UINT64_MAX) return false;
    ++generation;
    return true;
}

}  // namespace

Lease::Lease(Lease&& other) noexcept
    : installation_(std::move(other.installation_)),
      database_(std::move(other.database_)),
      mode_(other.mode_),
      active_(other.active_),
      base_(other.base_),
      held_(other.held_) {
    // The moved-from lease is no longer held, so its destructor releases nothing and the counts
    // drop only once.
    other.held_ = false;
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The lease being overwritten is released first; otherwise its counts would never fall.
        release();
        installation_ = std::move(other.installation_);
        database_ = std::move(other.database_);
        mode_ = other.mode_;
        active_ = other.active_;
        base_ = other.base_;
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
    if (!held_) return;
    // Cleared before locking, so a second call returns at once, even when the lock then turns out
    // poisoned.
    held_ = false;
    auto& r = registry();
    auto guard = r.lock.acquire();
    if (!guard) return;  // a poisoned registry keeps its counts
    auto inst = r.installations.find(installation_);
    if (inst == r.installations.end()) return;
    auto base = inst->second.bases.find(database_);
    switch (mode_) {
        case LeaseMode::SharedDatabase:
            if (inst->second.leases > 0) --inst->second.leases;
            if (base != inst->second.bases.end() && base->second.leases > 0) --base->second.leases;
            break;
        // An exclusive database grant also counted one installation lease, so both the count and
        // the database flag are undone.
        case LeaseMode::ExclusiveDatabase:
            if (inst->second.leases > 0) --inst->second.leases;
            if (base != inst->second.bases.end()) base->second.exclusive = false;
            break;
        // An installation-exclusive grant added no count, so only the flag is cleared.
        case LeaseMode::ExclusiveInstallation: inst->second.exclusive = false; break;
    }
}

Result<Lease> admit(const Location& location, LeaseMode mode, const Stamp* expected) {
    auto& r = registry();
    auto guard = r.lock.acquire();
    if (!guard) return err(kChanged);
    // operator[] creates the installation and database entries at their first request, with
    // generation 0, whether or not the request is then granted.
    InstallationState& inst = r.installations[location.installation];
    BaseState& base = inst.bases[location.database];
    // Example: a stamp issued with base 3, after an exclusive database grant raised base to 4, is
    // refused here.
    if (expected && (expected->active != inst.generation || expected->base != base.generation)) return err(kChanged);
    if (inst.exclusive || base.exclusive) return err(kBusy);
    switch (mode) {
        case LeaseMode::SharedDatabase:
            ++inst.leases;
            ++base.leases;
            break;
        case LeaseMode::ExclusiveDatabase:
            if (base.leases > 0) return err(kBusy);
            // The database generation rises only after the conflict check passes, so a refused
            // request leaves it unchanged; the installation count rises too, which makes a later
            // installation-exclusive request busy.
            if (!bump(base.generation)) return err(kExhausted);
            ++inst.leases;
            base.exclusive = true;
            break;
        case LeaseMode::ExclusiveInstallation:
            if (inst.leases > 0) return err(kBusy);
            if (!bump(inst.generation)) return err(kExhausted);
            inst.exclusive = true;
            break;
    }
    // The generations are read after any bump, so an exclusive lease carries the generations its
    // own grant created.
    return Lease(location.installation, location.database, mode, inst.generation, base.generation);
}

Result<Lease> begin_switch(const fs::path& app_data) {
    std::error_code ec;
    auto folder = fs::canonical(app_data, ec);
    if (ec) return err(kChanged);
    // Only the installation key is meaningful here; the empty database key still creates an entry
    // under that name through admit.
    return admit(Location{folder.string(), "", ""}, LeaseMode::ExclusiveInstallation, nullptr);
}

std::optional<InstallationState> inspect(const std::string& installation) {
    auto& r = registry();
    auto guard = r.lock.acquire();
    if (!guard) return std::nullopt;
    auto it = r.installations.find(installation);
    if (it == r.installations.end()) return std::nullopt;
    // A copy taken under the lock, so later grants do not change what the caller sees.
    return it->second;
}

}  // namespace vantrel::appel_context
