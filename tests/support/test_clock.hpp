// A clock for the IMAP connection layer's tests: it stands still unless the test moves it, so
// ages and cool-downs are exact. Sleeps (waits without descriptors) move it by their length and
// really last a hundredth of it (a back-off of 5 s passes in 50 ms, so a retry loop cannot spin);
// waits on sockets really wait, unless `skip_socket_waits` makes them pass at once too (for
// budgets a real peer would make a test wait out: a silent TLS listener, a resolver that never
// answers).
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "mail/imap_client/clock.hpp"

namespace vantrel::test_support {

class TestClock final : public imap_pool::Clock {
public:
    explicit TestClock(bool skip_socket_waits = false)
        : skip_socket_waits_(skip_socket_waits),
          mono_(std::chrono::steady_clock::now()),
          wall_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())) {
        imap_pool::set_clock(this);
    }
    ~TestClock() override { imap_pool::set_clock(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    imap_pool::Instant now() override {
        std::lock_guard guard(mutex_);
        return mono_;
    }
    uint64_t wall_ms() override {
        std::lock_guard guard(mutex_);
        return wall_;
    }
    int wait(std::span<pollfd> fds, imap_pool::Millis timeout) override {
        if (fds.empty()) {
            std::this_thread::sleep_for(timeout / 100);
            advance(timeout);
            return 0;
        }
        if (skip_socket_waits_) {
            const int ready = ::poll(fds.data(), fds.size(), 1);
            if (ready <= 0) advance(timeout);
            else std::this_thread::yield();
            return ready < 0 ? 0 : ready;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, timeout.count())));
        return ready < 0 ? 0 : ready;
    }
    void advance(imap_pool::Millis by) {
        std::lock_guard guard(mutex_);
        mono_ += by;
        wall_ += static_cast<uint64_t>(by.count());
    }

private:
    bool skip_socket_waits_;
    std::mutex mutex_;
    imap_pool::Instant mono_;
    uint64_t wall_;
};

}  // namespace vantrel::test_support
