// The remote services of the network tests on one HTTPS test server: the update server, the
// product site and the quarantine host (the build's names, in its certificate) all sent to its
// 127.0.0.1 port through VANTREL_TEST_HOSTS, its throw-away CA trusted through VANTREL_TEST_CA,
// and the services' time budgets shortened through VANTREL_TEST_BUDGETS. The routes file is
// read again at every request; the request log tells what reached the server.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "http/url.hpp"
#include "runtime/events.hpp"
#include "support/peers/peer_process.hpp"
#include "support/temp_home.hpp"

namespace vantrel::test_support {

inline std::string host_of(const char* origin) { return *http::parse_url(origin).value().host; }
inline const std::string& product_host() {
    static const std::string h = host_of(config::settings::kWebServiceOrigin);
    return h;
}
inline const std::string& update_host() {
    static const std::string h = host_of(config::settings::kUpdateOrigin);
    return h;
}
inline std::string quarantine_host() { return config::settings::kQuarantineHost; }

// Short budgets, so that time-out tests take about a second.
inline constexpr const char* kShortBudgets = "relay=1500,quarantine=1200,diagnostic=1200,reservation=1500";

struct ServicePeers {
    explicit ServicePeers(const nlohmann::json& routes = nlohmann::json::array(),
                          const std::string& budgets = kShortBudgets)
        : routes_file(write_routes(home, routes)),
          server(home.home() / "peer", home.home() / "www", routes_file,
                 {product_host(), update_host(), quarantine_host(), "localhost"}) {
        const std::string at = "=127.0.0.1:" + std::to_string(server.port());
        home.env().set("VANTREL_TEST_CA", server.ca());
        home.env().set("VANTREL_TEST_HOSTS",
                       product_host() + at + "," + update_host() + at + "," + quarantine_host() + at);
        home.env().set("VANTREL_TEST_BUDGETS", budgets);
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy"})
            home.env().unset(name);
    }

    void set_routes(const nlohmann::json& routes) const { write_file(routes_file, routes.dump()); }

    // Every request the server received, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_file(server.log()));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    static std::string product(const std::string& path) { return "https://" + product_host() + path; }
    static std::string update(const std::string& path) { return "https://" + update_host() + path; }
    static std::string quarantine(const std::string& path) { return "https://" + quarantine_host() + path; }

    TempHome home;
    std::filesystem::path routes_file;
    HttpsServer server;

private:
    static std::filesystem::path write_routes(TempHome& home, const nlohmann::json& routes) {
        const auto file = home.home() / "routes.json";
        write_file(file, routes.dump());
        std::filesystem::create_directories(home.home() / "www");
        return file;
    }
};

// Collects the native events of the process while it lives.
class EventLog {
public:
    EventLog() {
        events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard guard(mutex_);
            events_.push_back({{"event", name}, {"payload", payload}});
        });
    }
    ~EventLog() { events::set_sink({}); }
    std::vector<nlohmann::json> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<nlohmann::json> events_;
};

}  // namespace vantrel::test_support
