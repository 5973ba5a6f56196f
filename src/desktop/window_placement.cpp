/*
 * Splits the monitor's work area between the application window and the browser, and runs the
 * browser placer on the blocking pool. Only when the placer answers Placed is the application
 * window moved, its first frame saved in the shared state() so restore_app_window_frame can put it
 * back. The two commands find the caller's window by label and use that single state.
 */
#include "desktop/window_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/blocking.hpp"
#include "bridge/commands.hpp"
#include "config/app_config.hpp"

namespace vantrel::window_placement {

using desktop::Rect;
using desktop::Size;

namespace {

uint32_t clamp_u32(double v) {
    // !(v > 0) also catches NaN and negatives, mapping them to 0; values past the uint32 range
    // saturate.
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

uint32_t shrink(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

WindowPlacement& state() {
    // A function-local static gives one placement state for the whole process, built on the first
    // call.
    static WindowPlacement placement;
    return placement;
}

std::string_view outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::Placed: return "placed";
        case Outcome::Denied: return "denied";
        default: return "unsupported";
    }
}

uint32_t app_min_width(const std::string& label, double scale) {
    const auto* w = config::current().window(label);
    if (!w || !w->min_width) return 0;
    // Logical to physical, rounded up: 800 at scale 1.25 gives 1000, and 801 gives 1002 (1001.25
    // rounded up).
    return clamp_u32(std::ceil(static_cast<double>(*w->min_width) * scale));
}

std::optional<std::pair<Rect, Rect>> split(const Rect& work, double scale, uint32_t m) {
    if (m > work.width) return std::nullopt;
    // The app takes half the width, or its minimum if larger. With width 1920 and minimum 1600,
    // the browser keeps 320, below 480 at scale 1, so nothing is answered.
    const uint32_t a = std::max(work.width / 2, m);
    const uint32_t r = work.width - a;
    if (r == 0) return std::nullopt;
    // The browser minimum scales like the app's: 480 logical is 720 physical at scale 1.5.
    const uint32_t b = clamp_u32(std::ceil(kBrowserMinLogicalWidth * scale));
    if (r < b) return std::nullopt;
    return std::pair{Rect{work.x, work.y, a, work.height},
                     Rect{static_cast<int32_t>(static_cast<int64_t>(work.x) + a), work.y, r, work.height}};
}

Outcome place_browser_linux(const Rect&, double) { return Outcome::Unsupported; }

Result<Unit> place_app(desktop::Window& window, WindowPlacement& placement, const Rect& rect) {
    {
        std::lock_guard lock(placement.mutex);
        // Only the first placement saves the frame, so repeated placements keep the frame from
        // before any of them; the lock covers only this check and save.
        if (!placement.saved) {
            auto position = window.outer_position();
            if (!position) return Error{position.error()};
            auto size = window.inner_size();
            if (!size) return Error{size.error()};
            auto maximized = window.is_maximized();
            if (!maximized) return Error{maximized.error()};
            placement.saved = SavedFrame{position.value(), size.value(), maximized.value()};
        }
    }
    auto maximized = window.is_maximized();
    if (!maximized) return Error{maximized.error()};
    // Unmaximizes before measuring, so the decorations and the new size apply to the normal frame.
    if (maximized.value()) {
        if (auto r = window.unmaximize(); !r) return r;
    }
    auto outer = window.outer_size();
    if (!outer) return Error{outer.error()};
    auto inner = window.inner_size();
    if (!inner) return Error{inner.error()};
    // Decorations are outer minus inner: outer 1000×800 with inner 990×770 gives 10×30, so a
    // 960×1080 rect becomes inner 950×1050 and the outer frame fits the rect.
    const Size decorations{shrink(outer.value().width, inner.value().width),
                           shrink(outer.value().height, inner.value().height)};
    const Size target{shrink(rect.width, decorations.width), shrink(rect.height, decorations.height)};
    if (auto r = window.set_inner_size(target); !r) return r;
    return window.set_outer_position({rect.x, rect.y});
}

Result<bool> restore_app_window_frame(desktop::Window* window, WindowPlacement& placement) {
    std::optional<SavedFrame> frame;
    {
        std::lock_guard lock(placement.mutex);
        // Swapping takes the frame out under the lock, so a second restore answers false until a
        // new placement saves again.
        frame.swap(placement.saved);
    }
    if (!frame) return false;
    if (!window) return err("Fenêtre de l’application introuvable");
    if (auto r = window->set_inner_size(frame->size); !r) return Error{r.error()};
    if (auto r = window->set_outer_position(frame->position); !r) return Error{r.error()};
    if (frame->maximized) {
        if (auto r = window->maximize(); !r) return Error{r.error()};
    }
    return true;
}

Result<Outcome> place_browser_beside_app(desktop::Window* window, const std::string& label,
                                         WindowPlacement& placement, const BrowserPlacer& placer,
                                         const PlacerRunner& run_placer) {
    if (!window) return Outcome::Unsupported;
    auto fullscreen = window->is_fullscreen();
    if (!fullscreen || fullscreen.value()) return Outcome::Unsupported;
    auto monitor = window->current_monitor();
    if (!monitor || !monitor.value()) return Outcome::Unsupported;
    const auto& [work, scale] = *monitor.value();
    auto rects = split(work, scale, app_min_width(label, scale));
    if (!rects) return Outcome::Unsupported;
    const auto [app_rect, browser_rect] = *rects;
    const double s = scale;
    // The placer gets copies of the rectangle and scale because it runs through run_placer on the
    // blocking pool.
    auto outcome = run_placer([&placer, browser_rect, s] { return placer(browser_rect, s); });
    if (!outcome) return outcome;
    // The app window is moved only after the browser was placed; Denied and Unsupported leave it
    // untouched.
    if (outcome.value() == Outcome::Placed) {
        if (auto r = place_app(*window, placement, app_rect); !r) return Error{r.error()};
    }
    return outcome;
}

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"restore_app_window_frame", "window_placement", commands::Mode::Immediate, nullptr, {}, "boolean",
                [](CommandCall& call) -> Result<Json> {
                    // The window is the caller's, found by label. A missing one still answers
                    // false when nothing was saved, and an error otherwise.
                    auto window = desktop::find_window(call.invocation().caller.window_label);
                    auto restored = restore_app_window_frame(window.get(), state());
                    if (!restored) return Error{restored.error()};
                    return Json(restored.value());
                }},
        Command{"place_browser_beside_app", "window_placement", commands::Mode::Async, nullptr, {}, "PlacementOutcome",
                [](CommandCall& call) -> Result<Json> {
                    const std::string label = call.invocation().caller.window_label;
                    auto window = desktop::find_window(label);
                    // Runs the placer on the blocking pool under this command's operation name.
                    auto runner = [&call](std::function<Outcome()> placer) -> Result<Outcome> {
                        return blocking::run(call.command().operation_name(), placer);
                    };
                    auto outcome = place_browser_beside_app(window.get(), label, state(), place_browser_linux, runner);
                    if (!outcome) return Error{outcome.error()};
                    return Json(std::string(outcome_text(outcome.value())));
                }},
    };
}

}  // namespace vantrel::window_placement
