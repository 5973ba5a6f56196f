/*
 * Keeps the process-wide window finder behind a mutex; the shell or a test installs it, and
 * find_window asks it.
 */
#include "desktop/desktop_window.hpp"

#include <mutex>

namespace vantrel::desktop {

namespace {
struct Finder {
    std::mutex mutex;
    WindowFinder finder;
};
Finder& finder() {
    static Finder f;
    return f;
}
}  // namespace

void set_window_finder(WindowFinder f) {
    std::lock_guard lock(finder().mutex);
    finder().finder = std::move(f);
}

std::shared_ptr<Window> find_window(const std::string& label) {
    // The finder is copied, then called outside the lock.
    WindowFinder f;
    {
        std::lock_guard lock(finder().mutex);
        f = finder().finder;
    }
    return f ? f(label) : nullptr;
}

}  // namespace vantrel::desktop
