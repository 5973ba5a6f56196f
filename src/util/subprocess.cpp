/*
 * Runs a program with its input from a file, capturing its standard output and error up to a cap,
 * under one deadline that covers both reading and waiting. run spawns the child in its own process
 * group, collect drains both pipes until they close, then wait_until reaps it; if either passes
 * the deadline the whole group is killed and reaped.
 */
#include "util/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The child is given this process's environment.
extern char** environ;

namespace vantrel::subprocess {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when reset or destroyed.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Close-on-exec keeps these ends out of the child except where dup2 places them; on failure
    // errno is left for the caller's message.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

void append_capped(std::string& to, const char* data, size_t n) {
    // Bytes past kMaxCapture are dropped, but reading goes on so the child never blocks on a full
    // pipe.
    if (to.size() >= kMaxCapture) return;
    to.append(data, std::min(n, kMaxCapture - to.size()));
}

// Reads both pipes until they close or the deadline passes; false on time-out.
bool collect(Fd& out_fd, Fd& err_fd, Outcome& outcome, Clock::time_point deadline) {
    char buffer[8192];
    while (out_fd.fd >= 0 || err_fd.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2];
        nfds_t n = 0;
        Fd* owners[2];
        std::string* sinks[2];
        if (out_fd.fd >= 0) { fds[n] = {out_fd.fd, POLLIN, 0}; owners[n] = &out_fd; sinks[n] = &outcome.out; ++n; }
        if (err_fd.fd >= 0) { fds[n] = {err_fd.fd, POLLIN, 0}; owners[n] = &err_fd; sinks[n] = &outcome.err; ++n; }
        // Waits at most a second per round, so the remaining time is recomputed each round.
        int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            // End of file or a hard read error closes that pipe, removing it from later rounds;
            // the loop ends when both are closed.
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) append_capped(*sinks[i], buffer, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) owners[i]->reset();
        }
    }
    return true;
}

// Waits for the child until the deadline; false when it is still running then.
bool wait_until(pid_t pid, int& status, Clock::time_point deadline) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {  // reaped elsewhere: the outcome is unknown
            status = -1;
            return true;
        }
        // A child still running is polled again every 5 ms until the deadline.
        if (Clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

}  // namespace

Outcome run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
            const std::string& stdin_path) {
    Outcome outcome;
    const auto deadline = Clock::now() + timeout;

    Fd out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
        outcome.start_error = std::strerror(errno);
        return outcome;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);  // this process ignores SIGPIPE; the child must not inherit that
    sigaddset(&default_signals, SIGXFSZ);  // nor SIGXFSZ
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    // Process group 0 makes the child lead a group with its own id, so kill(-pid) also reaches
    // anything it starts.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's copies of the write ends close at once, so the pipes reach end of file when the
    // child's side closes.
    out_write.reset();
    err_write.reset();
    if (rc != 0) {
        // posix_spawnp returns the error number rather than setting errno.
        outcome.start_error = std::strerror(rc);
        return outcome;
    }
    outcome.started = true;

    int status = 0;
    // Output is drained before waiting, since a child writing more than a pipe holds would
    // otherwise block and never exit.
    bool in_time = collect(out_read, err_read, outcome, deadline) && wait_until(pid, status, deadline);
    if (!in_time) {
        outcome.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // The blocking wait reaps the killed child so no zombie remains; a timed-out outcome
        // reports neither exit code nor signal.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return outcome;
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace vantrel::subprocess
