// Hands a function to the GTK event-loop thread.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace vantrel::shell {

// Runs `fn` on the event-loop thread (soon, never inside this call when called from it).
void post_to_main(std::function<void()> fn);

// True on the thread that runs the event loop.
bool on_main_thread();

// Runs `fn` on the event-loop thread and waits for its value: at once when already there.
// Never call it from the event-loop thread while that thread waits for the caller.
template <class F>
std::invoke_result_t<F&> call_on_main(F fn) {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return fn();
    std::promise<R> result;
    auto future = result.get_future();
    post_to_main([&] {
        if constexpr (std::is_void_v<R>) {
            fn();
            result.set_value();
        } else {
            result.set_value(fn());
        }
    });
    return future.get();
}

}  // namespace vantrel::shell
