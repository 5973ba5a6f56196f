// The time the IMAP connection layer reads and waits on: connection budgets, cool-downs, the
// age of pooled sessions, the IDLE watchers' back-off. One process-wide clock, the system's,
// which tests replace so that budgets pass without waiting for them.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <span>

namespace vantrel::imap_pool {

using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time.
    virtual Instant now() = 0;
    // Wall-clock milliseconds since the Unix epoch (0 before it).
    virtual uint64_t wall_ms() = 0;
    // Waits until one of `fds` is ready or `timeout` has passed on this clock; no descriptors
    // make it a sleep. Returns the number of ready descriptors (their revents set).
    virtual int wait(std::span<pollfd> fds, Millis timeout) = 0;
};

// The clock in use (the system's unless a test installed another).
Clock& clock();
// Installs `replacement` (nullptr: the system's again). For tests.
void set_clock(Clock* replacement);

}  // namespace vantrel::imap_pool
