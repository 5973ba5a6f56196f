/*
 * Holds a quit request as a close of window "main", then replays the kept exit code when that
 * window is destroyed; pending_ links the two events.
 */
#include "desktop/exit_guard.hpp"

#include "util/text.hpp"

namespace vantrel::exit_guard {

bool ExitGuard::on_exit_requested(std::optional<int32_t> requested) {
    const int32_t code = requested.value_or(0);
    // exiting_ lets through the exit request that shell_.exit sends back, which would otherwise be
    // held again.
    if (code == kRestartCode || exiting_) return false;
    auto main = shell_.main_window ? shell_.main_window() : nullptr;
    if (!main) return false;
    pending_ = true;
    kept_code_ = code;
    if (auto closed = main->request_close(); !closed && shell_.log_error)
        shell_.log_error(text::fill("draft_exit_guard: fermeture de main refusée: {}", {closed.error()}));
    return true;
}

void ExitGuard::on_window_destroyed(std::string_view label) {
    if (label != "main") return;
    const bool was_pending = pending_;
    pending_ = false;
    if (!was_pending) return;
    exiting_ = true;
    if (shell_.exit) shell_.exit(kept_code_);
}

}  // namespace vantrel::exit_guard
