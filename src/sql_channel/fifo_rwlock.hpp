// A reader-writer lock whose waiters are served in arrival order: once a writer waits,
// readers that ask after it wait behind it. Readers at the head of the queue enter together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace vantrel::sql_channel {

class FifoRwLock {
public:
    void lock_shared() { enter(false); }
    void unlock_shared() {
        std::lock_guard guard(mutex_);
        --readers_;
        admit_locked();
    }
    void lock() { enter(true); }
    void unlock() {
        std::lock_guard guard(mutex_);
        writer_ = false;
        admit_locked();
    }
    // How many are waiting (for tests and diagnostics).
    size_t waiting() const {
        std::lock_guard guard(mutex_);
        return queue_.size();
    }

private:
    struct Waiter {
        uint64_t ticket;
        bool writer;
    };

    void enter(bool writer) {
        std::unique_lock guard(mutex_);
        const uint64_t ticket = next_++;
        queue_.push_back({ticket, writer});
        admit_locked();
        changed_.wait(guard, [&] { return admitted_through_ > ticket; });
    }

    // Lets in, from the head of the queue, everyone who may enter now.
    void admit_locked() {
        bool any = false;
        while (!queue_.empty()) {
            const Waiter& head = queue_.front();
            if (writer_ || (head.writer && readers_ > 0)) break;
            if (head.writer) writer_ = true;
            else ++readers_;
            admitted_through_ = head.ticket + 1;
            queue_.pop_front();
            any = true;
            if (writer_) break;
        }
        if (any) changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Waiter> queue_;
    uint64_t next_ = 0;
    uint64_t admitted_through_ = 0;  // every ticket below it has entered
    size_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace vantrel::sql_channel
