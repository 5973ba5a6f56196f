// The bundle server's process-wide state: the lock under which every asset request and
// every bundle-state operation runs, and the managed state of the served bundle.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/blocking.hpp"

namespace vantrel::ota {

// Reached only through blocking::run_serialized.
inline blocking::NamedLock STATE_OPERATION_LOCK{"ota::STATE_OPERATION_LOCK"};

// The operation name of every request of the interface URI scheme.
inline constexpr const char* kAssetRequestOperation = "ota_asset_request";

// Managed state: the bundle served in this run, chosen at the first asset request.
struct Ota {
    std::mutex mutex;
    std::optional<std::string> served_bundle;  // none until chosen; "embedded" for the built-in one
};

}  // namespace vantrel::ota
