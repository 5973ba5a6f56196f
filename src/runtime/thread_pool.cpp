/*
 * Runs submitted jobs on detached worker threads that share one queue under mutex_. submit starts
 * a new thread unless enough threads are idle to take the whole queue or the cap is reached. A
 * worker that waits kIdleLinger with nothing to do exits, and the destructor waits on drained_
 * until the last worker has gone.
 */
#include "runtime/thread_pool.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace vantrel {

namespace {
constexpr auto kIdleLinger = std::chrono::seconds(10);
}

ThreadPool::ThreadPool(std::string thread_name, size_t max_threads)
    : name_(std::move(thread_name)), max_threads_(max_threads) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    drained_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Example: with one idle thread and two queued jobs, a new thread is started; at max_threads
    // the job waits in the queue for the next free worker.
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        cv_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { worker_loop(); }).detach();
}

void ThreadPool::worker_loop() {
    // Linux limits a thread name to 15 bytes plus the terminator.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            // A timeout with the queue still empty ends this worker. When stopping, the queue is
            // still emptied before the worker exits.
            bool woke = cv_.wait_for(lock, kIdleLinger, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
        }
        if (queue_.empty()) break;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();  // jobs catch their own exceptions (see blocking.cpp)
        // Destroys the job and its captures before the lock is taken again.
        job = nullptr;
        lock.lock();
    }
    --threads_;
    if (threads_ == 0) drained_.notify_all();
}

namespace runtime {
void spawn(std::function<void()> task) {
    static ThreadPool* pool = new ThreadPool("vantrel-rt", 256);  // lives until the process ends
    pool->submit(std::move(task));
}
}  // namespace runtime

}  // namespace vantrel
