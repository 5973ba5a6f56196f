// The window operations the native modules need, behind a small interface: the shell gives
// the real GTK windows, tests give their own. Coordinates are physical pixels of the desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace vantrel::desktop {

struct Position {
    int32_t x = 0, y = 0;
    bool operator==(const Position&) const = default;
};
struct Size {
    uint32_t width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};
struct Monitor {
    Rect work_area;  // the part of the screen not covered by panels
    double scale = 1.0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    virtual Result<Position> outer_position() = 0;
    virtual Result<Size> inner_size() = 0;
    virtual Result<Size> outer_size() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<Unit> maximize() = 0;
    virtual Result<Unit> unmaximize() = 0;
    virtual Result<Unit> set_inner_size(Size size) = 0;
    virtual Result<Unit> set_outer_position(Position position) = 0;
    // A close request, which the page may hold (not a forced destruction).
    virtual Result<Unit> request_close() = 0;
};

// Finds a window by its label; nothing when it does not exist (or no desktop is running).
using WindowFinder = std::function<std::shared_ptr<Window>(const std::string& label)>;
void set_window_finder(WindowFinder finder);
std::shared_ptr<Window> find_window(const std::string& label);

}  // namespace vantrel::desktop
