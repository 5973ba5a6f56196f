// Runs an external program with a time-out: standard input from a file (/dev/null), standard output and
// standard error collected. The child gets a process group of its own; when the time-out
// passes the whole group is killed. The child is always reaped before `run` returns.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::subprocess {

struct Outcome {
    bool started = false;     // false: the program could not be started (see start_error)
    std::string start_error;  // the system's text when it could not be started
    bool timed_out = false;   // killed because the time-out passed
    bool exited = false;      // ended through exit (exit_code is valid)
    int exit_code = -1;
    int signal = 0;           // the signal that ended it, when it did not exit
    std::string out;          // standard output (at most kMaxCapture bytes)
    std::string err;          // standard error (at most kMaxCapture bytes)

    bool succeeded() const { return started && !timed_out && exited && exit_code == 0; }
};

inline constexpr size_t kMaxCapture = 4 * 1024 * 1024;

// `program` is looked up on the search path when it holds no "/"; `args` exclude the program name.
// Standard input reads `stdin_path` (/dev/null unless given).
Outcome run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
            const std::string& stdin_path = "/dev/null");

}  // namespace vantrel::subprocess
