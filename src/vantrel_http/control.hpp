// The relay's operation registry: ids reserved by the interface before an exchange, claimed
// once by one relay call, expired when unused, and the stop request that a cancellation
// carries to the running exchange. One registry per process; nothing is stored on disk.
//
// An id is 48 lower-case hexadecimal characters of random bytes followed by the registry's
// counter in 16 hexadecimal digits. At most 32 entries (reserved or running) at once; an
// unclaimed reservation lives 30 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/https_client.hpp"
#include "util/result.hpp"

namespace vantrel::vantrel_http::control {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kOperationUnknown = "VANTREL_HTTP_OPERATION_UNKNOWN";
inline constexpr const char* kReservationRefused = "VANTREL_HTTP_RESERVATION_REFUSED";
inline constexpr size_t kCapacity = 32;

// The stop of one entry. It is also the exchange's Interrupt: the exchange hands over its
// waker before each look at the transfer, and a stop sets the flag before taking the waker,
// so no stop is lost between the two.
class StopSignal : public https_client::Interrupt {
public:
    void keep_waker(std::shared_ptr<https_client::Waker> waker) override;
    bool stop_requested() const override { return stopped_.load(); }
    // Sets the flag, then wakes the waiting exchange (if any) outside the signal's lock.
    void stop();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<https_client::Waker> waker_;
    std::atomic<bool> stopped_{false};
};

struct Entry {
    std::string owner;  // label of the web view that reserved the id
    Clock::time_point deadline;
    bool running = false;
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
};

class Registry {
public:
    // Removes the entries that are not running and whose deadline has come.
    void purge(Clock::time_point now);
    // A new id for `owner`, or kReservationRefused (full, or the counter exhausted).
    Result<std::string> reserve(const std::string& owner, Clock::time_point now);

    std::unordered_map<std::string, Entry> entries;
    uint64_t next = 0;
};

// The registry of the process and its lock.
struct Shared {
    std::mutex mutex;
    Registry registry;
};
std::shared_ptr<Shared> registry();

// The life of an unclaimed reservation (30 s, shortened for tests).
std::chrono::milliseconds reservation_lifetime();

struct Reservation {
    int protocol = 1;
    std::string id;
};
std::string to_json_text(const Reservation& r);  // {"protocol":1,"id":"…"}

struct CancelReport {
    std::string execution;  // "stopped", "stop_requested" or "unknown"
    std::string effect;     // "not_attempted" or "unknown"
};
std::string to_json_text(const CancelReport& r);  // {"execution":"…","effect":"…"}

Result<Reservation> reserve(const std::string& owner);
CancelReport cancel(const std::string& owner, const std::string& id);

// The claim of one running exchange on its entry; destroying it removes the entry.
class RequestLease {
public:
    // Claims `id` (reserved by the same owner, not running, not stopped), or reserves and
    // claims a fresh one when no id is given.
    static Result<RequestLease> start(const std::string& owner, const std::optional<std::string>& id);

    RequestLease(RequestLease&& other) noexcept = default;
    RequestLease& operator=(RequestLease&&) = delete;
    RequestLease(const RequestLease&) = delete;
    ~RequestLease();

    const std::string& id() const { return id_; }
    StopSignal& stop() const { return *stop_; }

private:
    RequestLease(std::string id, std::shared_ptr<Shared> registry, std::shared_ptr<StopSignal> stop)
        : id_(std::move(id)), registry_(std::move(registry)), stop_(std::move(stop)) {}
    std::string id_;
    std::shared_ptr<Shared> registry_;
    std::shared_ptr<StopSignal> stop_;
};

}  // namespace vantrel::vantrel_http::control
