/*
 * Drives exit_guard::ExitGuard through FakeShell, which gives the guard three callbacks: find
 * window "main", end the process with a code, and log an error line. While main is alive, an exit
 * other than a restart is held and a close request goes to main. Destroying main then releases the
 * held exit with the last code kept, and every later exit passes. MainWindow is a desktop::Window
 * stub whose only behavior is counting close requests and optionally refusing them.
 */
#include "desktop/exit_guard.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace vantrel;

namespace {

class MainWindow : public desktop::Window {
public:
    int close_requests = 0;
    bool refuse = false;
    Result<bool> is_fullscreen() override { return false; }
    Result<std::optional<desktop::Monitor>> current_monitor() override { return std::optional<desktop::Monitor>(); }
    Result<desktop::Position> outer_position() override { return desktop::Position{}; }
    Result<desktop::Size> inner_size() override { return desktop::Size{}; }
    Result<desktop::Size> outer_size() override { return desktop::Size{}; }
    Result<bool> is_maximized() override { return false; }
    Result<Unit> maximize() override { return Unit{}; }
    Result<Unit> unmaximize() override { return Unit{}; }
    Result<Unit> set_inner_size(desktop::Size) override { return Unit{}; }
    Result<Unit> set_outer_position(desktop::Position) override { return Unit{}; }
    // Counts every request, including refused ones.
    Result<Unit> request_close() override {
        ++close_requests;
        if (refuse) return err("fenêtre occupée");
        return Unit{};
    }
};

// The shell around the guard: "main" until it is destroyed, and every exit that passes.
struct FakeShell {
    std::shared_ptr<MainWindow> main = std::make_shared<MainWindow>();
    bool main_alive = true;
    std::vector<int32_t> exits;  // codes the process ended with
    std::vector<std::string> errors;
    std::unique_ptr<exit_guard::ExitGuard> guard;

    // The exit callback goes back through request_exit, so the guard sees its own exit again and,
    // in the exiting state, lets it pass to be recorded. The lookup returns nullptr once
    // main_alive is false, which stands for a destroyed main.
    FakeShell() {
        guard = std::make_unique<exit_guard::ExitGuard>(exit_guard::Shell{
            [this]() -> std::shared_ptr<desktop::Window> { return main_alive ? main : nullptr; },
            [this](int32_t code) { request_exit(code); },
            [this](const std::string& line) { errors.push_back(line); },
        });
    }
    void request_exit(std::optional<int32_t> code) {
        // A true result means the guard held the exit. A pass is recorded, with no code counted as
        // 0.
        if (!guard->on_exit_requested(code)) exits.push_back(code.value_or(0));
    }
    void destroy_main() {
        main_alive = false;
        guard->on_window_destroyed("main");
    }
};

}  // namespace

// Each held exit sends its own close request. Destroying another window changes nothing, and
// destroying main ends with 5, the later code.
TEST(ExitGuard, HeldExitsEndWithTheLastKeptCodeOnceMainIsDestroyed) {
    FakeShell shell;
    shell.request_exit(3);
    shell.request_exit(5);
    EXPECT_TRUE(shell.exits.empty());
    EXPECT_EQ(shell.main->close_requests, 2);
    EXPECT_TRUE(shell.guard->pending());
    shell.guard->on_window_destroyed("autre");
    EXPECT_TRUE(shell.exits.empty());
    shell.destroy_main();
    EXPECT_EQ(shell.exits, std::vector<int32_t>{5});
    EXPECT_TRUE(shell.guard->exiting());
    // From then on every exit passes.
    shell.request_exit(7);
    EXPECT_EQ(shell.exits, (std::vector<int32_t>{5, 7}));
}

TEST(ExitGuard, ExitsThatPassAtOnce) {
    {
        FakeShell shell;  // no code counts as 0, and the page held it
        shell.request_exit(std::nullopt);
        shell.destroy_main();
        EXPECT_EQ(shell.exits, std::vector<int32_t>{0});
    }
    {
        // The one close request comes from exit 2, which stays held while both restarts pass.
        FakeShell shell;  // a restart is never held, even while an exit waits
        shell.request_exit(exit_guard::kRestartCode);
        EXPECT_EQ(shell.exits, std::vector<int32_t>{exit_guard::kRestartCode});
        shell.request_exit(2);
        shell.request_exit(exit_guard::kRestartCode);
        EXPECT_EQ(shell.exits, (std::vector<int32_t>{exit_guard::kRestartCode, exit_guard::kRestartCode}));
        EXPECT_EQ(shell.main->close_requests, 1);
    }
    {
        FakeShell shell;  // "main" already gone
        shell.main_alive = false;
        shell.request_exit(4);
        EXPECT_EQ(shell.exits, std::vector<int32_t>{4});
    }
    {
        FakeShell shell;  // destroying "main" with nothing pending does not exit from the guard
        shell.destroy_main();
        EXPECT_TRUE(shell.exits.empty());
    }
}

// The logged line is prefixed "draft_exit_guard: " and names the window and the close error.
TEST(ExitGuard, ARefusedCloseRequestIsReportedAndStaysPending) {
    FakeShell shell;
    shell.main->refuse = true;
    shell.request_exit(1);
    EXPECT_TRUE(shell.exits.empty());
    EXPECT_TRUE(shell.guard->pending());
    EXPECT_EQ(shell.errors, std::vector<std::string>{"draft_exit_guard: fermeture de main refusée: fenêtre occupée"});
}
