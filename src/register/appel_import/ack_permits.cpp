/*
 * Keeps acknowledgement permits in a locked map keyed by permit key. start_ack removes one, checks
 * its age and its recorded request against the caller's, then runs its pin; the testing hook is
 * the only writer shown.
 */
#include "register/appel_import/ack_permits.hpp"

#include <map>
#include <optional>

#include "runtime/poisonable_lock.hpp"

namespace vantrel::appel_import {

namespace {

struct PermitMap {
    runtime::PoisonableLock lock;
    std::map<std::string, AckPermit> permits;
};

PermitMap& permit_map() {
    static PermitMap map;
    return map;
}

std::optional<AckPermit> take(const std::string& key) {
    auto& map = permit_map();
    auto held = map.lock.acquire();
    if (!held) return std::nullopt;
    // extract removes the entry before any check, so each permit can be tried only once.
    auto node = map.permits.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace

Result<AckPin> start_ack(const std::string& permit, const std::string& operation_id, std::string_view url,
                         std::string_view body) {
    auto found = take(permit);
    if (!found) return err(kAckUnconfirmed);
    // Example: a permit issued exactly 30 s ago gives a difference equal to kPermitLifetime and is
    // refused.
    if (std::chrono::steady_clock::now() - found->issued >= kPermitLifetime) return err(kAckUnconfirmed);
    if (found->reservation != operation_id || found->url != url || found->body != body) return err(kAckUnconfirmed);
    if (!found->pin) return err(kAckUnconfirmed);
    return found->pin();
}

namespace testing {

void register_permit(std::string key, AckPermit permit) {
    auto& map = permit_map();
    auto held = map.lock.acquire();
    // Replaces any permit already under the key; on a poisoned lock nothing is stored.
    if (held) map.permits.insert_or_assign(std::move(key), std::move(permit));
}

}  // namespace testing

}  // namespace vantrel::appel_import
