// A mutex over no data that remembers a holder leaving through an exception: from then on the
// lock is poisoned for the life of the process and every later holder is refused. The owners
// word the refusal themselves ("Verrou {} interrompu" for the blocking runners, the credential
// store's own text, …).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace vantrel::runtime {

class PoisonableLock {
public:
    constexpr PoisonableLock() = default;
    PoisonableLock(const PoisonableLock&) = delete;
    PoisonableLock& operator=(const PoisonableLock&) = delete;

    bool poisoned() const { return poisoned_.load(); }

    // Holds the lock; leaving the guard's scope through an exception poisons the lock.
    class Guard {
    public:
        explicit Guard(PoisonableLock& lock) : lock_(&lock), held_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_ && std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
        }

    private:
        PoisonableLock* lock_;
        std::unique_lock<std::mutex> held_;
        int exceptions_;
    };

    // The guard, or nothing (the lock released at once) when the lock is poisoned.
    std::optional<Guard> acquire() {
        std::optional<Guard> guard;
        guard.emplace(*this);
        if (poisoned()) guard.reset();
        return guard;
    }

    // Marks the lock poisoned (a holder that failed in a way no exception carried).
    void poison() { poisoned_.store(true); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace vantrel::runtime
