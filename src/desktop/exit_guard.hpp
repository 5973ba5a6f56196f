// The exit guard: a request to quit becomes a close request of window "main", which the page
// may hold (it preserves a draft first) before destroying the window itself; the process ends
// with the kept code only once "main" is gone. A restart request is never held.
//
// Runs on the event-loop thread, one event at a time: the state needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop_window.hpp"

namespace vantrel::exit_guard {

// The exit code with which a restart asks to exit.
inline constexpr int32_t kRestartCode = std::numeric_limits<int32_t>::max();

struct Shell {
    std::function<std::shared_ptr<desktop::Window>()> main_window;  // nothing when "main" is gone
    std::function<void(int32_t)> exit;  // asks the shell to exit; comes back as an exit request
    std::function<void(const std::string&)> log_error;  // one line on standard error
};

class ExitGuard {
public:
    explicit ExitGuard(Shell shell) : shell_(std::move(shell)) {}

    // An exit request; answers true when the exit must be prevented.
    bool on_exit_requested(std::optional<int32_t> code);
    // A window event; only the destruction of "main" matters.
    void on_window_destroyed(std::string_view label);

    bool pending() const { return pending_; }
    bool exiting() const { return exiting_; }
    int32_t kept_code() const { return kept_code_; }

private:
    Shell shell_;
    bool pending_ = false;
    bool exiting_ = false;
    int32_t kept_code_ = 0;
};

}  // namespace vantrel::exit_guard
