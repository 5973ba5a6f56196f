#include "desktop/window_placement.hpp"

#include <gtest/gtest.h>

using namespace vantrel;
using desktop::Position;
using desktop::Rect;
using desktop::Size;
using window_placement::Outcome;

namespace {

// A window that remembers what was asked of it; `fail_on` makes one operation fail.
class FakeWindow : public desktop::Window {
public:
    bool fullscreen = false, maximized = false;
    std::optional<desktop::Monitor> monitor = desktop::Monitor{{0, 0, 1920, 1040}, 1.0};
    Position position{100, 50};
    Size inner{1200, 800}, decorations{0, 30};
    std::string fail_on;
    std::vector<std::string> calls;

    Result<bool> is_fullscreen() override { return check("is_fullscreen", fullscreen); }
    Result<std::optional<desktop::Monitor>> current_monitor() override { return check("current_monitor", monitor); }
    Result<Position> outer_position() override { return check("outer_position", position); }
    Result<Size> inner_size() override { return check("inner_size", inner); }
    Result<Size> outer_size() override {
        return check("outer_size", Size{inner.width + decorations.width, inner.height + decorations.height});
    }
    Result<bool> is_maximized() override { return check("is_maximized", maximized); }
    Result<Unit> maximize() override { return act("maximize", [&] { maximized = true; }); }
    Result<Unit> unmaximize() override { return act("unmaximize", [&] { maximized = false; }); }
    Result<Unit> set_inner_size(Size s) override { return act("set_inner_size", [&] { inner = s; }); }
    Result<Unit> set_outer_position(Position p) override { return act("set_outer_position", [&] { position = p; }); }
    Result<Unit> request_close() override { return act("request_close", [] {}); }

private:
    template <class T>
    Result<T> check(const std::string& op, T value) {
        if (op == fail_on) return err("échec de " + op);
        return value;
    }
    template <class F>
    Result<Unit> act(const std::string& op, F f) {
        calls.push_back(op);
        if (op == fail_on) return err("échec de " + op);
        f();
        return Unit{};
    }
};

Result<Outcome> run_inline(std::function<Outcome()> placer) { return placer(); }

Result<Outcome> place(FakeWindow& w, window_placement::WindowPlacement& p, Outcome answer, Rect* browser = nullptr) {
    return window_placement::place_browser_beside_app(
        &w, "main", p,
        [&](const Rect& r, double) {
            if (browser) *browser = r;
            return answer;
        },
        run_inline);
}

}  // namespace

TEST(WindowPlacement, SplitOfTheWorkArea) {
    struct Case {
        Rect work;
        double scale;
        uint32_t min;
        std::optional<std::pair<Rect, Rect>> expected;
    } cases[] = {
        {{0, 0, 1920, 1040}, 1, 960, std::pair{Rect{0, 0, 960, 1040}, Rect{960, 0, 960, 1040}}},
        {{0, 0, 1366, 768}, 1, 960, std::nullopt},  // browser 406 < 480
        {{0, 0, 2880, 1800}, 2, 1920, std::pair{Rect{0, 0, 1920, 1800}, Rect{1920, 0, 960, 1800}}},
        {{0, 0, 1921, 1000}, 1, 0, std::pair{Rect{0, 0, 960, 1000}, Rect{960, 0, 961, 1000}}},
        {{-1920, 24, 1920, 1000}, 1, 0, std::pair{Rect{-1920, 24, 960, 1000}, Rect{-960, 24, 960, 1000}}},
        {{0, 0, 900, 700}, 1, 960, std::nullopt},  // minimum wider than the screen
        {{0, 0, 1, 700}, 1, 0, std::nullopt},      // no room at all for the browser
    };
    for (const auto& c : cases) EXPECT_EQ(window_placement::split(c.work, c.scale, c.min), c.expected) << c.work.width;
}

TEST(WindowPlacement, MinimumWidthComesFromTheWindowConfiguration) {
    EXPECT_EQ(window_placement::app_min_width("main", 1.0), 960u);
    EXPECT_EQ(window_placement::app_min_width("main", 1.5), 1440u);
    EXPECT_EQ(window_placement::app_min_width("autre", 2.0), 0u);
}

TEST(WindowPlacement, PlacedSavesTheFrameOnceAndRestoreGivesItBack) {
    FakeWindow w;
    w.maximized = true;
    window_placement::WindowPlacement p;
    Rect browser;
    auto first = place(w, p, Outcome::Placed, &browser);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), Outcome::Placed);
    EXPECT_EQ(browser, (Rect{960, 0, 960, 1040}));
    EXPECT_FALSE(w.maximized);
    EXPECT_EQ(w.inner, (Size{960, 1010}));  // the title bar's 30 pixels come off
    EXPECT_EQ(w.position, (Position{0, 0}));
    ASSERT_TRUE(p.saved);
    EXPECT_EQ(*p.saved, (window_placement::SavedFrame{{100, 50}, {1200, 800}, true}));

    ASSERT_TRUE(place(w, p, Outcome::Placed).ok());
    EXPECT_EQ(p.saved->size, (Size{1200, 800}));  // the first frame is kept

    auto restored = window_placement::restore_app_window_frame(&w, p);
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(restored.value());
    EXPECT_EQ(w.inner, (Size{1200, 800}));
    EXPECT_EQ(w.position, (Position{100, 50}));
    EXPECT_TRUE(w.maximized);
    EXPECT_FALSE(window_placement::restore_app_window_frame(&w, p).value());
}

TEST(WindowPlacement, NothingMovesUnlessThePlacerPlaced) {
    struct Case {
        std::string name;
        std::function<void(FakeWindow&)> setup;
        Outcome placer;
    } cases[] = {
        {"linux placer", [](FakeWindow&) {}, Outcome::Unsupported},
        {"denied", [](FakeWindow&) {}, Outcome::Denied},
        {"full screen", [](FakeWindow& w) { w.fullscreen = true; }, Outcome::Placed},
        {"no monitor", [](FakeWindow& w) { w.monitor.reset(); }, Outcome::Placed},
        {"monitor query fails", [](FakeWindow& w) { w.fail_on = "current_monitor"; }, Outcome::Placed},
        {"too narrow", [](FakeWindow& w) { w.monitor->work_area.width = 1366; }, Outcome::Placed},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        c.setup(w);
        window_placement::WindowPlacement p;
        auto r = place(w, p, c.placer);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r.value(), c.name == "denied" ? Outcome::Denied : Outcome::Unsupported) << c.name;
        EXPECT_TRUE(w.calls.empty()) << c.name;
        EXPECT_FALSE(p.saved) << c.name;
    }
    window_placement::WindowPlacement p;
    EXPECT_EQ(window_placement::place_browser_beside_app(nullptr, "main", p, window_placement::place_browser_linux,
                                                         run_inline)
                  .value(),
              Outcome::Unsupported);
}

TEST(WindowPlacement, DesktopErrorsBecomeTheAnswer) {
    {
        FakeWindow w;
        w.fail_on = "outer_position";
        window_placement::WindowPlacement p;
        auto r = place(w, p, Outcome::Placed);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "échec de outer_position");
        EXPECT_FALSE(p.saved);
    }
    {
        FakeWindow w;
        w.fail_on = "set_inner_size";
        window_placement::WindowPlacement p;
        EXPECT_EQ(place(w, p, Outcome::Placed).error(), "échec de set_inner_size");
        EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "set_outer_position"), 0);
        // A restore that fails part-way leaves nothing saved.
        w.fail_on = "set_outer_position";
        auto restored = window_placement::restore_app_window_frame(&w, p);
        EXPECT_EQ(restored.error(), "échec de set_outer_position");
        EXPECT_FALSE(p.saved);
    }
    {
        FakeWindow w;
        window_placement::WindowPlacement p;
        auto failed = window_placement::place_browser_beside_app(
            &w, "main", p, window_placement::place_browser_linux,
            [](std::function<Outcome()>) -> Result<Outcome> { return err("Opération place_browser_beside_app interrompue : x"); });
        EXPECT_EQ(failed.error(), "Opération place_browser_beside_app interrompue : x");
    }
}
