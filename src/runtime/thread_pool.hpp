// A pool of worker threads that grows on demand and lets idle threads go.
// Jobs may block (and may wait for other jobs of the same pool): a job that finds no idle
// thread gets a new one, up to `max_threads`, so a waiting job never starves the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vantrel {

class ThreadPool {
public:
    ThreadPool(std::string thread_name, size_t max_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> job);

private:
    void worker_loop();

    std::string name_;
    size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable drained_;
    std::deque<std::function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

// The application's asynchronous runtime: command handlers run as tasks here and hand their
// blocking work to the blocking pool (see blocking.hpp).
namespace runtime {
void spawn(std::function<void()> task);
}

}  // namespace vantrel
