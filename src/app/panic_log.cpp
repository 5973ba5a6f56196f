/*
 * Reports crashes for the whole process. install_hook puts on_terminate in front of whatever
 * terminate handler was set before, and routes SIGSEGV, SIGBUS, SIGFPE and SIGILL to
 * on_fatal_signal. When terminate runs, on_terminate rethrows the current exception to learn its
 * type and prints its message with a location. A Panic gives its file:line:column; anything else
 * gives a fixed unknown location. It then calls the earlier handler and aborts. The signal path
 * writes only a fixed line and then lets the signal's default action happen. set_dir and dir keep
 * the panic folder, which can be set once.
 */
#include "app/panic_log.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace vantrel::panic_log {

namespace {
std::once_flag dir_once;
std::filesystem::path panic_dir;  // written once, then only read

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
    // std::current_exception is empty when terminate was called directly rather than by an
    // uncaught throw. That case is covered by the else branch.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            report(e.what(), location_of(e));
        } catch (...) {
            report(nullptr, location_of_unknown());
        }
    } else {
        report("terminate appelé sans exception", location_of_unknown());
    }
    // The earlier handler is expected to end the process. abort still ends it if that handler
    // returns or none was set.
    if (previous_terminate) previous_terminate();
    std::abort();
}

void on_fatal_signal(int sig) {
    // Async-signal-safe: a fixed message written with write(2), then the default action.
    const char* msg = "vantrel: signal fatal reçu, arrêt du processus\n";
    ssize_t ignored = write(2, msg, __builtin_strlen(msg));
    (void)ignored;
    // Restoring SIG_DFL before raising the same signal again makes the process end with that
    // signal's normal outcome instead of coming back into this handler.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
}  // namespace

// where defaults to the caller's position (see the header), so the Panic records where panic was
// called from.
void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string location_of(const std::exception& e) {
    if (auto* p = dynamic_cast<const Panic*>(&e))
        return std::string(p->where().file_name()) + ":" + std::to_string(p->where().line()) + ":" +
               std::to_string(p->where().column());
    return location_of_unknown();
}

std::string location_of_unknown() { return "<inconnu>:0:0"; }

void install_hook() {
    previous_terminate = std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fatal_signal);
}

void set_dir(const std::filesystem::path& dir) {
    // Only the first call stores a path. A later call with a different folder is ignored, and
    // before any call dir() answers an empty path.
    std::call_once(dir_once, [&] { panic_dir = dir; });
}

std::filesystem::path dir() { return panic_dir; }

void report(const char* message, const std::string& location) {
    // For example: "thread panicked at src/x.cpp:10:5:" on one line, then the message, or "panic
    // sans message" when message is null.
    std::fprintf(stderr, "thread panicked at %s:\n%s\n", location.c_str(), message ? message : "panic sans message");
}

}  // namespace vantrel::panic_log
