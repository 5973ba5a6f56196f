// The peers' own guarantees: the HTTPS test server answers with a certificate of the throw-away
// CA, and no peer (HTTPS, scripted IMAP, Dovecot) outlives the test that started it, even when
// that test dies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/peers/imap_peers.hpp"
#include "support/peers/peer_process.hpp"
#include "support/temp_home.hpp"

namespace vantrel::test_support {
namespace {

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

bool alive(int pid) { return kill(pid, 0) == 0; }

// Whether `holds` comes true within `limit` (asked every 50 ms).
bool comes_true_within(std::chrono::seconds limit, const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool gone_within(int pid, std::chrono::seconds limit) {
    return comes_true_within(limit, [pid] { return !alive(pid); });
}

TEST(HttpsTestServer, AnswersUnderTheThrowAwayCaAndLogsTheRequest) {
    TempHome home;
    write_file(home.home() / "www" / "manifest.json", "{\"version\":\"9.9.9\"}");
    HttpsServer server(home.home() / "peer", home.home() / "www");
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/manifest.json";
    EXPECT_EQ(run_capture("curl -sS --cacert " + server.ca() + " " + url), "{\"version\":\"9.9.9\"}");
    // Without the CA the system store refuses the certificate: verification stays on.
    EXPECT_EQ(run_capture("curl -s -o /dev/null -w '%{http_code}' " + url), "000");
    EXPECT_NE(read_file(server.log()).find("\"path\": \"/manifest.json\""), std::string::npos);
}

TEST(HttpsTestServer, RoutesAreReadAtEachRequest) {
    TempHome home;
    const auto routes = home.home() / "routes.json";
    write_file(routes, R"([{"path":"/a","status":503,"body":"occupé"}])");
    HttpsServer server(home.home() / "peer", {}, routes);
    const std::string curl = "curl -s -o /dev/null -w '%{http_code}' --cacert " + server.ca() +
                             " https://localhost:" + std::to_string(server.port()) + "/a";
    EXPECT_EQ(run_capture(curl), "503");
    write_file(routes, R"([{"path":"/a","status":200,"body":"ok"}])");
    EXPECT_EQ(run_capture(curl), "200");
}

// Whether something still accepts TCP connections on 127.0.0.1:port.
bool listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

bool stops_listening_within(int port, std::chrono::seconds limit) {
    return comes_true_within(limit, [port] { return !listening(port); });
}

struct StartedPeer {
    int pid = -1;
    int port = -1;
    char folder[512] = {};  // a folder of the peer's own that must go with it (empty: none)
};

// A test process that dies without running any destructor (abort, kill, crash) closes the
// peer's input, and the peer goes too: its process, its listener (Dovecot's own processes
// included) and the temporary folder it made.
TEST(TestPeers, DovecotScriptedPeerAndHttpsServerDieWithTheirTest) {
    TempHome home;
    const std::vector<std::pair<std::string, std::function<StartedPeer()>>> peers{
        {"https", [&] {
             auto* server = new HttpsServer(home.home() / "https");  // never deleted: the "test" dies
             return StartedPeer{server->process.pid(), server->port(), {}};
         }},
        {"scripted imap", [&] {
             auto* peer = new ScriptedImapPeer(home.home() / "script", script::one({script::greeting(), script::hold()}));
             return StartedPeer{peer->process.pid(), peer->port(), {}};
         }},
        {"dovecot", [&] {
             auto* server = new DovecotServer(home.home() / "dovecot", {{"eleve@ac-test.fr", "secret", {}}});
             StartedPeer started{server->process.pid(), server->port(), {}};
             const auto root = std::filesystem::path(server->process.ready().at("log").get<std::string>()).parent_path();
             std::snprintf(started.folder, sizeof started.folder, "%s", root.c_str());
             return started;
         }},
    };
    for (const auto& [name, start] : peers) {
        SCOPED_TRACE(name);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t test = fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            close(report[0]);
            StartedPeer started;
            try {
                started = start();
            } catch (...) {
            }
            (void)!write(report[1], &started, sizeof started);
            _exit(1);
        }
        close(report[1]);
        StartedPeer peer;
        const bool reported = read(report[0], &peer, sizeof peer) == static_cast<ssize_t>(sizeof peer);
        close(report[0]);
        int status = 0;
        waitpid(test, &status, 0);
        ASSERT_TRUE(reported && peer.pid > 0) << "le pair n'a pas démarré";
        EXPECT_TRUE(gone_within(peer.pid, std::chrono::seconds(10))) << "le pair " << peer.pid << " a survécu";
        EXPECT_TRUE(stops_listening_within(peer.port, std::chrono::seconds(10))) << "le port " << peer.port << " écoute encore";
        if (peer.folder[0] != '\0') EXPECT_FALSE(std::filesystem::exists(peer.folder)) << peer.folder;
    }
}

}  // namespace
}  // namespace vantrel::test_support
