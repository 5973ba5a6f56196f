/*
 * Supplies the process-wide clock. A steady-clock and system-clock implementation whose wait polls
 * descriptors sits behind an atomic pointer that set_clock swaps and clock() reads.
 */
#include "mail/imap_client/clock.hpp"

#include <atomic>
#include <cerrno>
#include <thread>

namespace vantrel::imap_pool {

namespace {

class SystemClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    uint64_t wall_ms() override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        return ms < 0 ? 0 : static_cast<uint64_t>(ms);
    }
    int wait(std::span<pollfd> fds, Millis timeout) override {
        // Negative timeouts become 0, so poll returns at once instead of treating a negative value
        // as an endless wait.
        const int ms = static_cast<int>(std::max<int64_t>(0, timeout.count()));
        if (fds.empty()) {
            std::this_thread::sleep_for(Millis(ms));
            return 0;
        }
        for (;;) {
            const int rc = ::poll(fds.data(), fds.size(), ms);
            // EINTR restarts poll with the full timeout again; any other error is reported as zero
            // ready descriptors.
            if (rc >= 0 || errno != EINTR) return rc < 0 ? 0 : rc;
        }
    }
};

SystemClock g_system;
std::atomic<Clock*> g_clock{&g_system};

}  // namespace

Clock& clock() { return *g_clock.load(); }

void set_clock(Clock* replacement) { g_clock.store(replacement ? replacement : &g_system); }

}  // namespace vantrel::imap_pool
