// Leases on installations (application-data folders) and on their databases, kept in one
// process-wide registry behind one mutex that is held only for this bookkeeping.
//
//   shared on a database        pinned work; refused while the installation or the database
//                               is held exclusively
//   exclusive on a database     replacing or setting aside a database; also refused while the
//                               database has a shared lease; raises the database's generation
//   exclusive on the installation  switching space, rebuilding the registry, moving the
//                               historical space; refused while any lease of the installation
//                               is held; raises the installation's generation
//
// Nothing waits: a conflicting request is refused at once with "appel_scope_busy". A stamp
// whose generations are no longer current is refused with "appel_scope_changed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "register/appel_context/stamp.hpp"
#include "util/result.hpp"

namespace vantrel::appel_context {

enum class LeaseMode { SharedDatabase, ExclusiveDatabase, ExclusiveInstallation };

// A granted lease; destroying it releases it. Move-only.
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    LeaseMode mode() const { return mode_; }
    // The installation and database generations current once the lease was granted.
    uint64_t active() const { return active_; }
    uint64_t base() const { return base_; }
    bool held() const { return held_; }
    void release();

private:
    friend Result<Lease> admit(const Location&, LeaseMode, const Stamp*);
    Lease(std::string installation, std::string database, LeaseMode mode, uint64_t active, uint64_t base)
        : installation_(std::move(installation)),
          database_(std::move(database)),
          mode_(mode),
          active_(active),
          base_(base),
          held_(true) {}

    std::string installation_;
    std::string database_;
    LeaseMode mode_ = LeaseMode::SharedDatabase;
    uint64_t active_ = 0;
    uint64_t base_ = 0;
    bool held_ = false;
};

// Grants a lease on the location's installation and database. With `expected`, its `active`
// and `base` must be the current generations ("appel_scope_changed"), checked before the busy
// rules. A generation that cannot grow any more: "génération Appel épuisée".
Result<Lease> admit(const Location& location, LeaseMode mode, const Stamp* expected);

// The installation-exclusive lease on `app_data` (canonicalised: "appel_scope_changed" when
// that fails).
Result<Lease> begin_switch(const std::filesystem::path& app_data);

// The bookkeeping of one installation as it stands, for diagnostics and tests.
struct BaseState {
    uint64_t generation = 0;
    uint64_t leases = 0;
    bool exclusive = false;
};
struct InstallationState {
    uint64_t generation = 0;
    uint64_t leases = 0;
    bool exclusive = false;
    std::map<std::string, BaseState> bases;
};
// Nothing when the installation was never seen (or the registry is poisoned).
std::optional<InstallationState> inspect(const std::string& installation);

}  // namespace vantrel::appel_context
