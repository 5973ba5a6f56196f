// A 10 MiB GET through the HTTPS relay (the command as the page calls it: TLS, the whole body,
// its Base64 text and the JSON answer) against `curl -s -o /dev/null` of the same URL on the
// same HTTPS test server, in the same run. Prints the median of each and their ratio (target:
// at most 3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "config/build_settings.hpp"
#include "http/url.hpp"
#include "support/peers/peer_process.hpp"
#include "util/subprocess.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantrel;
using nlohmann::json;

namespace {

// Nine timed rounds of each side; the median of nine is the fifth value.
constexpr int kRounds = 9;
constexpr size_t kSize = 10u * 1024 * 1024;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("vantrel-bench-relay-" + std::to_string(getpid()));
    fs::create_directories(work);
    // The URL uses the configured origin's host name; the test variables set below send that name
    // to the local server instead.
    const std::string host = *http::parse_url(config::settings::kWebServiceOrigin).value().host;
    const fs::path routes = work / "routes.json";
    {
        // Writes a one-route description, `/bench` with size kSize, passed to the test server.
        FILE* f = std::fopen(routes.c_str(), "w");
        std::fprintf(f, "[{\"path\":\"/bench\",\"size\":%zu}]", kSize);
        std::fclose(f);
    }
    int status = 0;
    {
        test_support::HttpsServer server(work / "peer", {}, routes, {host});
        const std::string port = std::to_string(server.port());
        setenv("VANTREL_TEST_CA", server.ca().c_str(), 1);
        setenv("VANTREL_TEST_HOSTS", (host + "=127.0.0.1:" + port).c_str(), 1);
        const std::string url = "https://" + host + "/bench";
        commands::install();

        // `bridge::invoke` answers through a callback, so a promise carries the result back and
        // `done.get()` blocks until it arrives; any error ends the process with status 1.
        auto relay_once = [&]() -> size_t {
            std::promise<Result<json>> answer;
            auto done = answer.get_future();
            bridge::invoke(bridge::Invocation{"vantrel_http_relay", {{"url", url}, {"method", "GET"}, {"headers", json::array()}},
                                              {"main", true}},
                           [&](Result<json> r) { answer.set_value(std::move(r)); });
            auto r = done.get();
            if (!r.ok()) {
                std::fprintf(stderr, "relais en échec : %s\n", r.error().c_str());
                std::exit(1);
            }
            // Returns the length of the JSON answer text, which holds the Base64 body and so is
            // larger than 10 MiB.
            return bridge::json_text_of(r.value())->size();
        };
        const std::vector<std::string> curl_args{"-s", "-o", "/dev/null", "--cacert", server.ca(),
                                                 "--connect-to", host + "::127.0.0.1:" + port, url};
        auto curl_once = [&] {
            auto outcome = subprocess::run("curl", curl_args, std::chrono::seconds(60), "/dev/null");
            if (!outcome.exited || outcome.exit_code != 0) {
                std::fprintf(stderr, "curl en échec : %s\n", outcome.err.c_str());
                std::exit(1);
            }
        };
        // Both once before timing.
        const size_t answer_size = relay_once();
        curl_once();
        std::vector<double> relay_ms, curl_ms;
        for (int i = 0; i < kRounds; ++i) {
            auto start = Clock::now();
            relay_once();
            relay_ms.push_back(ms_since(start));
            start = Clock::now();
            curl_once();
            curl_ms.push_back(ms_since(start));
        }
        const double relay = median(relay_ms), curl = median(curl_ms);
        const double ratio = relay / curl;
        std::printf("relais HTTPS, GET de 10 Mio (réponse JSON de %zu octets) : %.1f ms ; curl : %.1f ms ; rapport %.2f "
                    "(objectif ≤ 3) %s\n",
                    answer_size, relay, curl, ratio, ratio <= 3.0 ? "tenu" : "DÉPASSÉ");
        // The exit status follows only the 3× target.
        status = ratio <= 3.0 ? 0 : 1;
    }
    fs::remove_all(work);
    return status;
}
