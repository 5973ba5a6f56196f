// The GTK windows behind desktop::Window. GTK 3 measures in logical pixels; the interface of
// desktop::Window speaks physical pixels, so every value goes through the window's scale.
#include <cmath>

#include "shell/main_thread.hpp"
#include "shell/windows.hpp"
#include "util/text.hpp"

namespace vantrel::shell {

namespace {

class GtkDesktopWindow final : public desktop::Window {
public:
    explicit GtkDesktopWindow(std::string label) : label_(std::move(label)) {}

    Result<bool> is_fullscreen() override {
        return with_gdk<bool>([](GtkWindow*, GdkWindow* gdk) {
            return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        });
    }

    Result<std::optional<desktop::Monitor>> current_monitor() override {
        return with_gdk<std::optional<desktop::Monitor>>([](GtkWindow*, GdkWindow* gdk) -> std::optional<desktop::Monitor> {
            GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
            if (!monitor) return std::nullopt;
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            const int scale = gdk_monitor_get_scale_factor(monitor);
            return desktop::Monitor{{area.x * scale, area.y * scale, static_cast<uint32_t>(area.width * scale),
                                     static_cast<uint32_t>(area.height * scale)},
                                    static_cast<double>(scale)};
        });
    }

    Result<desktop::Position> outer_position() override {
        return with_gdk<desktop::Position>([](GtkWindow*, GdkWindow* gdk) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            const int scale = gdk_window_get_scale_factor(gdk);
            return desktop::Position{frame.x * scale, frame.y * scale};
        });
    }

    Result<desktop::Size> inner_size() override {
        return with_gdk<desktop::Size>([](GtkWindow* w, GdkWindow* gdk) {
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            const int scale = gdk_window_get_scale_factor(gdk);
            return desktop::Size{static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
        });
    }

    Result<desktop::Size> outer_size() override {
        return with_gdk<desktop::Size>([](GtkWindow*, GdkWindow* gdk) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            const int scale = gdk_window_get_scale_factor(gdk);
            return desktop::Size{static_cast<uint32_t>(frame.width * scale), static_cast<uint32_t>(frame.height * scale)};
        });
    }

    Result<bool> is_maximized() override {
        return with_window<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_window_is_maximized(w)); });
    }

    Result<Unit> maximize() override { return act([](GtkWindow* w) { gtk_window_maximize(w); }); }
    Result<Unit> unmaximize() override { return act([](GtkWindow* w) { gtk_window_unmaximize(w); }); }

    Result<Unit> set_inner_size(desktop::Size size) override {
        return act([size](GtkWindow* w) {
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            gtk_window_resize(w, std::max(1, static_cast<int>(size.width / scale)),
                              std::max(1, static_cast<int>(size.height / scale)));
        });
    }

    Result<Unit> set_outer_position(desktop::Position position) override {
        return act([position](GtkWindow* w) {
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            gtk_window_move(w, position.x / scale, position.y / scale);
        });
    }

    Result<Unit> request_close() override { return act([](GtkWindow* w) { gtk_window_close(w); }); }

private:
    std::string gone() const { return text::fill("La fenêtre {} n’existe plus", {label_}); }

    template <class T, class F>
    Result<T> with_window(F fn) {
        return call_on_main([&]() -> Result<T> {
            GtkWindow* w = find_gtk_window(label_);
            if (!w) return err(gone());
            return fn(w);
        });
    }

    template <class T, class F>
    Result<T> with_gdk(F fn) {
        return with_window<T>([&](GtkWindow* w) -> Result<T> {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            if (!gdk) return err(text::fill("La fenêtre {} n’est pas affichée", {label_}));
            return fn(w, gdk);
        });
    }

    template <class F>
    Result<Unit> act(F fn) {
        return with_window<Unit>([&](GtkWindow* w) {
            fn(w);
            return Unit{};
        });
    }

    std::string label_;
};

}  // namespace

std::shared_ptr<desktop::Window> desktop_window(const std::string& label) {
    const bool exists = call_on_main([&] { return find_gtk_window(label) != nullptr; });
    if (!exists) return nullptr;
    return std::make_shared<GtkDesktopWindow>(label);
}

}  // namespace vantrel::shell
