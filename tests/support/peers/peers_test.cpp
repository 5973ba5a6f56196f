// The peers' own guarantees: the HTTPS test server answers with a certificate of the throw-away
// CA, and a peer never outlives the test that started it, even when that test dies.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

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

bool gone_within(int pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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

// A test process that dies without running any destructor (abort, kill, crash) closes the
// peer's input, and the peer goes too.
TEST(HttpsTestServer, DiesWithTheTestThatStartedIt) {
    TempHome home;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(report[0]);
        auto* server = new HttpsServer(home.home() / "peer");  // never deleted: the "test" dies
        const int pid = server->process.pid();
        (void)!write(report[1], &pid, sizeof pid);
        _exit(1);
    }
    close(report[1]);
    int peer = -1;
    ASSERT_EQ(read(report[0], &peer, sizeof peer), static_cast<ssize_t>(sizeof peer));
    close(report[0]);
    int status = 0;
    waitpid(test, &status, 0);
    EXPECT_TRUE(gone_within(peer, std::chrono::seconds(10))) << "le serveur " << peer << " a survécu";
}

}  // namespace
}  // namespace vantrel::test_support
