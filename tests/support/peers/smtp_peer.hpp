// The SMTP test peer (smtp_server.py, on aiosmtpd) as an object: on a free port of 127.0.0.1,
// implicit TLS, STARTTLS or plain, with a certificate of the throw-away CA (or a wrong-name or
// foreign one), scripted replies, and the record of what the client did, read as JSON lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peers/peer_process.hpp"

namespace vantrel::test_support {

class SmtpServer {
public:
    // `security`: "ssl", "starttls" or "plain"; `cert`: "good", "wrong-name" or "other-ca";
    // `scenario`: see smtp_server.py (users, mechanisms, greeting, replies, stall, cut).
    SmtpServer(const std::filesystem::path& work, const nlohmann::json& scenario, const std::string& security = "starttls",
               const std::string& cert = "good");
    int port() const { return process.ready().at("port").get<int>(); }
    // The throw-away CA the client is to trust (whatever certificate the peer shows).
    std::string ca() const { return process.ready().at("ca").get<std::string>(); }
    // Replaces the scenario for the next connections.
    void set_scenario(const nlohmann::json& scenario);
    // Every recorded step, in order; those of one event.
    std::vector<nlohmann::json> records() const;
    std::vector<nlohmann::json> events(std::string_view event) const;
    // The DATA bytes of the n-th message received.
    std::string data(size_t n = 0) const;
    // Waits (at most 30 s) until `count` steps of `event` are recorded; false when they are not.
    bool wait_for(std::string_view event, size_t count) const;
    PeerProcess process;

private:
    std::filesystem::path scenario_file_;
};

}  // namespace vantrel::test_support
