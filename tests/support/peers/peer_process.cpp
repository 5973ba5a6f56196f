/*
 * Runs the test peers as child processes and talks to them over pipes. The constructor forks and
 * puts the child in its own process group, wiring its standard input and output to pipes and its
 * standard error to a temporary file. It then waits for the first output line and parses it as the
 * ready JSON. Bytes read past a line stay in pending_, where next_line and request continue, so
 * answers are taken one line at a time, in order. stop closes both pipes and escalates to SIGTERM
 * and SIGKILL on the group; the destructor calls it and removes the stderr file.
 */
#include "support/peers/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VANTREL_PEERS_DIR
#error "VANTREL_PEERS_DIR must name tests/support/peers"
#endif

namespace vantrel::test_support {

namespace {

// An unreadable file gives empty text.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls without blocking every 20 ms. Returns true when the child was reaped here, or when ECHILD
// shows there is no such child left to wait for.
bool wait_exit(int pid, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        const int r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

std::filesystem::path peers_dir() { return VANTREL_PEERS_DIR; }

// Parsing with exceptions off marks bad text as discarded instead of throwing; such lines and
// blank ones are skipped.
std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
}

// The temporary file is closed at the end of its block before the rename; on the same file system,
// rename replaces `path` in one step.
void replace_file(const std::filesystem::path& path, const std::string& content) {
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) throw std::runtime_error("écriture impossible : " + tmp);
    }
    std::filesystem::rename(tmp, path);
}

// The condition is asked before the deadline is checked, so one that already holds returns true
// even with a zero `within`.
bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, std::chrono::milliseconds ready_within) {
    // SIGPIPE is ignored for the whole test process, so writing to a peer that has exited makes
    // write fail instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/vantrel-peer-stderr-XXXXXX";
    const int err_fd = mkstemp(tmpl);
    if (err_fd < 0) throw std::runtime_error("mkstemp failed");
    stderr_file_ = tmpl;
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd program, except the copies that dup2
    // installs as 0 and 1, since dup2 clears the flag on them.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The parent's pid is taken before fork so that a child whose parent died before the death
    // signal was armed can notice and leave with 127.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Its own process group lets stop signal the peer and everything it starts through -pid.
        setpgid(0, 0);
        // Killed with the test, however the test ends (the harness programs read no input).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_fd, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent closes the child's ends, so that once the child exits a read on out_pipe[0] sees
    // end of file.
    close(err_fd);
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    std::string line;
    // Reads in 512-byte chunks until a newline arrives, the deadline passes or the output ends;
    // one read may bring several lines.
    const auto until = std::chrono::steady_clock::now() + ready_within;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{out_pipe[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        const ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    stdout_fd_ = out_pipe[0];
    const auto nl = line.find('\n');
    // Without a complete ready line, the child is stopped and reaped before the throw, and its
    // standard error goes into the message.
    if (nl == std::string::npos) {
        stop();
        throw std::runtime_error("le pair de test " + argv[0] + " n'a pas démarré : " + slurp(stderr_file_));
    }
    ready_ = nlohmann::json::parse(line.substr(0, nl));
    // Whatever followed the ready line is kept for next_line.
    pending_ = line.substr(nl + 1);
}

nlohmann::json PeerProcess::request(const std::string& line, std::chrono::milliseconds within) {
    const std::string out = line + "\n";
    // A short write, or one failing with EPIPE because the peer is gone, throws.
    if (stdin_fd_ < 0 || write(stdin_fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        throw std::runtime_error("le pair de test ne reçoit plus de commandes");
    auto answer = next_line(within);
    if (!answer) throw std::runtime_error("le pair de test n'a pas répondu à « " + line + " » : " + slurp(stderr_file_));
    // The answer must be valid JSON; parse throws otherwise.
    return nlohmann::json::parse(*answer);
}

// A line already buffered is returned without touching the pipe. Otherwise the code polls with the
// time left and appends reads until a newline arrives. With `within` at zero and no full line
// buffered, it returns nothing.
std::optional<std::string> PeerProcess::next_line(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (pending_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{stdout_fd_, POLLIN, 0};
        if (stdout_fd_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = read(stdout_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
    const auto nl = pending_.find('\n');
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
}

// Afterwards request throws because stdin_fd_ is -1, and a second call does nothing.
void PeerProcess::close_input(const std::string& text) {
    if (stdin_fd_ < 0) return;
    if (!text.empty() && write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("le pair de test ne reçoit plus de commandes");
    close(stdin_fd_);
    stdin_fd_ = -1;
}

std::string PeerProcess::stderr_text() const { return slurp(stderr_file_); }

// Setting pid_ to -1 makes later calls, such as the destructor's after an explicit stop, do
// nothing. Closing the input first gives a peer that ends at end of input 3 s to exit by itself.
// Only then is SIGTERM sent to its group, then SIGKILL, each followed by another 3 s wait.
void PeerProcess::stop() {
    if (pid_ <= 0) return;
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
    if (!wait_exit(pid_, std::chrono::seconds(3))) {
        kill(-pid_, SIGTERM);
        if (!wait_exit(pid_, std::chrono::seconds(3))) {
            kill(-pid_, SIGKILL);
            wait_exit(pid_, std::chrono::seconds(3));
        }
    }
    // Whatever the peer started in its own group goes with it.
    kill(-pid_, SIGKILL);
    pid_ = -1;
}

// The peer is stopped first; then its stderr file is removed.
PeerProcess::~PeerProcess() {
    stop();
    if (!stderr_file_.empty()) std::filesystem::remove(stderr_file_);
}

namespace {

// An empty root or routes path is left out, and each host adds its own --host pair.
std::vector<std::string> https_argv(const std::filesystem::path& work, const std::filesystem::path& root,
                                    const std::filesystem::path& routes, const std::vector<std::string>& hosts) {
    std::vector<std::string> argv{"python3", (peers_dir() / "https_server.py").string(), "--work", work.string()};
    if (!root.empty()) argv.insert(argv.end(), {"--root", root.string()});
    if (!routes.empty()) argv.insert(argv.end(), {"--routes", routes.string()});
    for (const auto& h : hosts) argv.insert(argv.end(), {"--host", h});
    return argv;
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& work, const std::filesystem::path& root,
                         const std::filesystem::path& routes, const std::vector<std::string>& hosts)
    : process(https_argv(work, root, routes, hosts)) {}

// The default 30 s are allowed for the ready line.
TinyProxy::TinyProxy(const std::filesystem::path& work)
    : process({"python3", (peers_dir() / "tinyproxy.py").string(), "--work", work.string()}) {}

// MariaDB gets 90 s to print its ready line, longer than the default.
MariaDb::MariaDb(const std::filesystem::path& work)
    : process({"python3", (peers_dir() / "mariadb.py").string(), "--work", work.string()}, std::chrono::seconds(90)) {}

}  // namespace vantrel::test_support
