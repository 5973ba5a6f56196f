// A test peer as a child process: started with its arguments, its first line on standard output
// read as JSON (the ready line: port, CA file, …), stopped when the object goes away. The peer
// also stops by itself when its standard input closes, and the kernel sends it SIGTERM when the
// thread that started it ends (peers are started from the test's own thread), so a test that
// fails, throws or is killed leaves no server behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::test_support {

class PeerProcess {
public:
    // Runs `argv` (argv[0] looked up on PATH) and waits up to `ready_within` for the ready line;
    // throws std::runtime_error with the peer's standard error when it does not come.
    explicit PeerProcess(std::vector<std::string> argv,
                         std::chrono::milliseconds ready_within = std::chrono::seconds(30));
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const nlohmann::json& ready() const { return ready_; }
    // Writes one command line to the peer and returns its one-line JSON answer; throws
    // std::runtime_error when none comes within `within`.
    nlohmann::json request(const std::string& line, std::chrono::milliseconds within = std::chrono::seconds(30));
    // The next line the process writes on standard output (without its line end); nothing when
    // none comes within `within` or the output ended.
    std::optional<std::string> next_line(std::chrono::milliseconds within);
    // Writes `text` to the process's standard input and closes it (its end of input).
    void close_input(const std::string& text = "");
    // What the process wrote on standard error so far.
    std::string stderr_text() const;
    int pid() const { return pid_; }
    // Stops the peer now (closing its input, then SIGTERM, then SIGKILL) and reaps it.
    void stop();

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;  // what the peer wrote after its last answered line
    std::filesystem::path stderr_file_;
    nlohmann::json ready_;
};

// The folder of the peers' scripts (this folder of the source tree).
std::filesystem::path peers_dir();

// The JSON lines of a peer's record file; a line still being written is left for the next read.
std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& path);
// Replaces a scenario file at once (written beside it, then renamed), so that a peer reading it
// for a new connection sees the old or the new one whole.
void replace_file(const std::filesystem::path& path, const std::string& content);
// Whether `holds` comes true within `within` (asked every 10 ms).
bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds within = std::chrono::seconds(30));

// The HTTPS test server on a free port of 127.0.0.1; `work` receives its keys and request log.
// `hosts` are the names its certificate covers (default: localhost and 127.0.0.1).
struct HttpsServer {
    explicit HttpsServer(const std::filesystem::path& work, const std::filesystem::path& root = {},
                         const std::filesystem::path& routes = {}, const std::vector<std::string>& hosts = {});
    int port() const { return process.ready().at("port").get<int>(); }
    std::string ca() const { return process.ready().at("ca").get<std::string>(); }
    std::filesystem::path log() const { return process.ready().at("log").get<std::string>(); }
    PeerProcess process;
};

// tinyproxy on a free port of 127.0.0.1 (a forward proxy that also tunnels CONNECT), its log
// in `work`.
struct TinyProxy {
    explicit TinyProxy(const std::filesystem::path& work);
    int port() const { return process.ready().at("port").get<int>(); }
    std::filesystem::path log() const { return process.ready().at("log").get<std::string>(); }
    PeerProcess process;
};

// MariaDB (mariadbd of the Debian package) on a free port of 127.0.0.1 with its own socket and a
// data folder made in `work`; root has no password and is reachable only from this machine.
struct MariaDb {
    explicit MariaDb(const std::filesystem::path& work);
    int port() const { return process.ready().at("port").get<int>(); }
    std::string socket() const { return process.ready().at("socket").get<std::string>(); }
    PeerProcess process;
};

}  // namespace vantrel::test_support
