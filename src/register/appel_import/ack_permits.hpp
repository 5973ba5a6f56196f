// Acknowledgement permits of the roll-call import: the permission to send one acknowledgement
// through the relay, registered by the import's "prepare_ack" step under a random key and
// consumed by the relay before it sends anything.
//
// Until the import registers permits, the map stays empty and every permit answers
// "appel_ack_unconfirmed". Tests register permits through testing::register_permit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace vantrel::appel_import {

inline constexpr const char* kAckUnconfirmed = "appel_ack_unconfirmed";
// A permit 30 seconds old or older is refused.
inline constexpr std::chrono::seconds kPermitLifetime{30};

// The hold on the school database that an acknowledgement keeps while it is sent; destroying
// it releases the hold.
class AckPin {
public:
    AckPin() = default;
    explicit AckPin(std::function<void()> release) : release_(std::move(release)) {}
    AckPin(AckPin&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    AckPin& operator=(AckPin&&) = delete;
    AckPin(const AckPin&) = delete;
    ~AckPin() {
        if (release_) release_();
    }

private:
    std::function<void()> release_;
};

struct AckPermit {
    std::string reservation;  // the relay operation id the acknowledgement travels under
    std::string url;
    std::string body;
    std::chrono::steady_clock::time_point issued = std::chrono::steady_clock::now();
    // Pins the database incarnation recorded with the permit and checks that every delivery
    // it acknowledges has its saved receipt; its errors pass through.
    std::function<Result<AckPin>()> pin;
};

// Takes the permit out of the map (consumed whether or not the checks pass). A missing permit,
// a map left poisoned, a permit too old, or one whose reservation, URL or body differ byte for
// byte give "appel_ack_unconfirmed"; otherwise the permit's pin is taken and answered.
Result<AckPin> start_ack(const std::string& permit, const std::string& operation_id, std::string_view url,
                         std::string_view body);

namespace testing {
void register_permit(std::string key, AckPermit permit);
}  // namespace testing

}  // namespace vantrel::appel_import
