// The bundle health commands: which interface this process runs (ota_status), the sign of
// life that confirms a bundle on trial (ota_healthy), and the return to the embedded
// interface (ota_reset). Each runs on the blocking pool under ota::STATE_OPERATION_LOCK.
// Beside them, the update check (ota_check, see ota/download.hpp), whose installation alone
// takes that lock.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "util/result.hpp"

namespace vantrel::ota::health {

struct OtaStatus {
    std::string ui_version;      // the served disk bundle's version, else the engine version
    std::string engine_version;  // the application's package version
    bool from_disk = false;      // this process serves a disk bundle
    bool on_trial = false;       // "state.json" records a bundle on trial now
    bool operator==(const OtaStatus&) const = default;
};
void to_json(nlohmann::json& out, const OtaStatus& status);

OtaStatus ota_status_blocking();

// Confirms the recorded trial, but only when it is the bundle this process serves: a
// bundle staged during this session has never run, and confirming it would lose the
// automatic return to the embedded interface. Otherwise succeeds without any change.
Result<Unit> ota_healthy_blocking();

// Removes the bundles named by the state, writes the default state and serves the
// embedded interface from the next request on.
Result<Unit> ota_reset_blocking();

std::vector<commands::Command> commands();

}  // namespace vantrel::ota::health
