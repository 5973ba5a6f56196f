// Runners that hand blocking work to the blocking pool, and the process-wide named locks
// that serialise the operations on one shared resource.
//
// `run` and `run_serialized` are called from a runtime task (never from the event-loop
// thread) and wait there for the work. Every failure of the hand-over becomes one French text:
//   "Opération {} interrompue : {}"  the work threw (a panic) or was cancelled
//   "Verrou {} interrompu"           the named lock was poisoned by an earlier panic
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/poisonable_lock.hpp"
#include "util/result.hpp"

namespace vantrel::blocking {

// A process-wide lock over one shared resource. A work that throws while holding it poisons it
// for the life of the process.
class NamedLock : public runtime::PoisonableLock {
public:
    explicit constexpr NamedLock(const char* name) : name_(name) {}
    const char* name() const { return name_; }

private:
    const char* name_;
};

namespace detail {
// Runs `job` on the blocking pool and waits for it. An exception escaping `job` is a panic: it
// is reported to the panic log and the answer is "Opération {} interrompue : {}".
Result<Unit> run_on_pool(std::string_view operation, std::function<void()> job);
std::string poisoned_text(std::string_view operation);

template <class T>
struct Flatten {
    using type = Result<T>;
    template <class F>
    static type call(F& f) { return type(f()); }
};
template <class T>
struct Flatten<Result<T>> {
    using type = Result<T>;
    template <class F>
    static type call(F& f) { return f(); }
};
template <>
struct Flatten<void> {
    using type = Result<Unit>;
    template <class F>
    static type call(F& f) {
        f();
        return type(Unit{});
    }
};
template <class F>
using Outcome = typename Flatten<std::invoke_result_t<F&>>::type;
}  // namespace detail

// Runs `work` on the blocking pool and waits for it. When `work` returns a Result, that inner
// result is the answer (never nested).
template <class F>
detail::Outcome<F> run(std::string_view operation, F work) {
    using Out = detail::Outcome<F>;
    std::optional<Out> out;
    auto status = detail::run_on_pool(operation, [&] { out.emplace(detail::Flatten<std::invoke_result_t<F&>>::call(work)); });
    if (!status.ok()) return Out(Error{status.error()});
    return std::move(*out);
}

// Same as run, holding `lock` for exactly the duration of the work. The lock is taken on the
// pool thread. A poisoned lock drops the work unrun.
template <class F>
detail::Outcome<F> run_serialized(std::string_view operation, NamedLock& lock, F work) {
    using Out = detail::Outcome<F>;
    return run(operation, [&]() -> Out {
        auto held = lock.acquire();
        if (!held) return Out(Error{detail::poisoned_text(operation)});
        return detail::Flatten<std::invoke_result_t<F&>>::call(work);
    });
}

}  // namespace vantrel::blocking
