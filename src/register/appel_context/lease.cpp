#include "register/appel_context/lease.hpp"

#include <map>
#include <mutex>

namespace vantrel::appel_context {

namespace fs = std::filesystem;

namespace {

struct Installation {
    uint64_t shared = 0;
    bool exclusive = false;
    uint64_t generation = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Installation> installations;
};

Registry& registry() {
    static Registry* r = new Registry;  // lives until the process ends
    return *r;
}

Result<std::string> canonical_folder(const fs::path& app_data) {
    std::error_code ec;
    auto c = fs::canonical(app_data, ec);
    if (ec) return err("appel_scope_changed");
    return c.string();
}

}  // namespace

Lease::Lease(Lease&& other) noexcept : installation_(std::move(other.installation_)), exclusive_(other.exclusive_) {
    other.installation_.clear();
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        installation_ = std::move(other.installation_);
        exclusive_ = other.exclusive_;
        other.installation_.clear();
    }
    return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
    if (installation_.empty()) return;
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    auto it = r.installations.find(installation_);
    if (it != r.installations.end()) {
        if (exclusive_) it->second.exclusive = false;
        else if (it->second.shared > 0) --it->second.shared;
    }
    installation_.clear();
}

Result<Lease> begin_switch(const fs::path& app_data) {
    auto folder = canonical_folder(app_data);
    if (!folder) return Error{folder.error()};
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    auto& inst = r.installations[folder.value()];
    if (inst.exclusive || inst.shared > 0) return err("appel_scope_busy");
    if (inst.generation == UINT64_MAX) return err("génération Appel épuisée");
    inst.exclusive = true;
    ++inst.generation;
    return Lease(folder.value(), true);
}

Result<Lease> begin_shared(const fs::path& app_data) {
    auto folder = canonical_folder(app_data);
    if (!folder) return Error{folder.error()};
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    auto& inst = r.installations[folder.value()];
    if (inst.exclusive) return err("appel_scope_busy");
    ++inst.shared;
    return Lease(folder.value(), false);
}

uint64_t generation(const fs::path& app_data) {
    auto folder = canonical_folder(app_data);
    if (!folder) return 0;
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    auto it = r.installations.find(folder.value());
    return it == r.installations.end() ? 0 : it->second.generation;
}

}  // namespace vantrel::appel_context
