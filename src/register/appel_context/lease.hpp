// Leases on an installation (the application-data folder): operations that change which
// database is current take the installation-exclusive lease, pinned database work holds a
// shared one. Nothing waits: a conflicting request is refused at once.
//
// This module carries only the admission rules that the space registry relies on; the
// database incarnations, stamps and seals of the fencing layer build on the same calls.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace vantrel::appel_context {

// A granted lease; destroying it releases it. Move-only.
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    bool exclusive() const { return exclusive_; }
    void release();

private:
    friend Result<Lease> begin_switch(const std::filesystem::path& app_data);
    friend Result<Lease> begin_shared(const std::filesystem::path& app_data);
    Lease(std::string installation, bool exclusive) : installation_(std::move(installation)), exclusive_(exclusive) {}

    std::string installation_;  // canonical folder; empty once released
    bool exclusive_ = false;
};

// The installation-exclusive lease on `app_data` (canonicalised: "appel_scope_changed" when
// that fails). Refused with "appel_scope_busy" while any other lease on the installation is
// held. Granting it advances the installation's generation.
Result<Lease> begin_switch(const std::filesystem::path& app_data);

// A shared lease on the installation, as pinned database work holds it. Refused with
// "appel_scope_busy" while the installation is held exclusively.
Result<Lease> begin_shared(const std::filesystem::path& app_data);

// The installation's generation: how many exclusive leases were granted on it so far.
uint64_t generation(const std::filesystem::path& app_data);

}  // namespace vantrel::appel_context
