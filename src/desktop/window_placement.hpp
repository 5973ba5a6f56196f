// Sharing the screen with the web browser: the application window on the left part of the
// monitor's work area, the browser on the right part, and putting the application window back
// afterwards. On the Linux desktop the browser placer cannot move another application's
// window: it answers "unsupported", so the application window is never moved there.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/desktop_window.hpp"
#include "util/result.hpp"

namespace vantrel::commands {
struct Command;
}

namespace vantrel::window_placement {

// The application window's frame before its first placement.
struct SavedFrame {
    desktop::Position position;  // outer position
    desktop::Size size;          // inner size
    bool maximized = false;
    bool operator==(const SavedFrame&) const = default;
};

// At most one saved frame, for the life of the process.
struct WindowPlacement {
    std::mutex mutex;
    std::optional<SavedFrame> saved;
};
WindowPlacement& state();

enum class Outcome { Placed, Unsupported, Denied };
std::string_view outcome_text(Outcome outcome);

inline constexpr uint32_t kBrowserMinLogicalWidth = 480;

// The configured minimum width of the window with this label, in physical pixels (0 when it
// has none).
uint32_t app_min_width(const std::string& label, double scale);

// The application and browser rectangles for a work area, or nothing when it is too narrow.
std::optional<std::pair<desktop::Rect, desktop::Rect>> split(const desktop::Rect& work_area, double scale,
                                                             uint32_t app_min);

// Moves the browser into its rectangle; runs on the blocking pool.
using BrowserPlacer = std::function<Outcome(const desktop::Rect& browser, double scale)>;
// The placer of this desktop: on Linux it does nothing and answers "unsupported".
Outcome place_browser_linux(const desktop::Rect& browser, double scale);

Result<Unit> place_app(desktop::Window& window, WindowPlacement& placement, const desktop::Rect& rect);
Result<bool> restore_app_window_frame(desktop::Window* window, WindowPlacement& placement);

// The whole command: checks, split, placer (through `run_placer`, the pool runner), then the
// application window. Answers the placer's outcome or the desktop's error.
using PlacerRunner = std::function<Result<Outcome>(std::function<Outcome()>)>;
Result<Outcome> place_browser_beside_app(desktop::Window* window, const std::string& label,
                                         WindowPlacement& placement, const BrowserPlacer& placer,
                                         const PlacerRunner& run_placer);

std::vector<commands::Command> commands();

}  // namespace vantrel::window_placement
