/*
 * Runs a job on a shared pool thread while the calling thread blocks on a promise that the job's
 * wrapper always fulfils: an empty text on success, or a panic description after the exception is
 * reported to the panic log. Each call takes a task number from a process-wide counter to label
 * that description.
 */
#include "runtime/blocking.hpp"

#include <atomic>
#include <exception>
#include <future>

#include "runtime/panic_log.hpp"
#include "runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace vantrel::blocking {

namespace {

ThreadPool& blocking_pool() {
    // Created on first use and never destroyed, so it outlives static destruction.
    static ThreadPool* pool = new ThreadPool("vantrel-blocking", 512);  // lives until the process ends
    return *pool;
}

std::atomic<uint64_t> next_task{1};

}  // namespace

namespace detail {

std::string poisoned_text(std::string_view operation) {
    return text::fill("Verrou {} interrompu", {operation});
}

Result<Unit> run_on_pool(std::string_view operation, std::function<void()> job) {
    const uint64_t task = next_task.fetch_add(1);
    std::promise<std::string> failure;  // empty text: the job completed
    auto done = failure.get_future();
    // job and failure are captured by reference; the caller stays in done.get() until set_value
    // has run.
    blocking_pool().submit([&job, &failure, task] {
        std::string description;
        try {
            job();
        } catch (const std::exception& e) {
            panic_log::report(e.what(), panic_log::location_of(e));
            description = text::fill("task {} panicked with message {}",
                                     {std::to_string(task), text::quoted_literal(e.what())});
        } catch (...) {
            panic_log::report(nullptr, panic_log::location_of_unknown());
            description = text::fill("task {} panicked", {std::to_string(task)});
        }
        failure.set_value(std::move(description));
    });
    std::string description = done.get();
    if (description.empty()) return Unit{};
    return err(text::fill("Opération {} interrompue : {}", {operation, description}));
}

}  // namespace detail
}  // namespace vantrel::blocking
