/*
 * Runs the SMTP peer script as a child process and reads back its record of what the client did,
 * one JSON object per line. The constructor writes the scenario into the work folder before the
 * process starts, and set_scenario rewrites that same file later. records, events, data and
 * wait_for each re-read the whole log named in the process's ready message, so every call sees the
 * steps recorded up to that moment.
 */
#include "support/peers/smtp_peer.hpp"

#include <stdexcept>

#include "support/temp_home.hpp"
#include "util/text.hpp"

namespace vantrel::test_support {

namespace {

// Writes the scenario file before returning the command line, so it already exists when the script
// is started with `--scenario`.
std::vector<std::string> smtp_argv(const std::filesystem::path& work, const nlohmann::json& scenario,
                                   const std::string& security, const std::string& cert) {
    std::filesystem::create_directories(work);
    const auto file = work / "smtp-scenario.json";
    write_file(file, scenario.dump());
    // aiosmtpd is a package of the system's interpreter (another python3 may come first on PATH).
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    return {python, (peers_dir() / "smtp_server.py").string(), "--work", work.string(), "--security", security,
            "--cert", cert, "--scenario", file.string()};
}

}  // namespace

SmtpServer::SmtpServer(const std::filesystem::path& work, const nlohmann::json& scenario, const std::string& security,
                       const std::string& cert)
    : process(smtp_argv(work, scenario, security, cert)), scenario_file_(work / "smtp-scenario.json") {}

// Same path that smtp_argv handed to the script.
void SmtpServer::set_scenario(const nlohmann::json& scenario) { replace_file(scenario_file_, scenario.dump()); }

std::vector<nlohmann::json> SmtpServer::records() const {
    return read_jsonl(process.ready().at("log").get<std::string>());
}

std::vector<nlohmann::json> SmtpServer::events(std::string_view event) const {
    std::vector<nlohmann::json> out;
    // Each record comes from a fresh read, so it is moved out rather than copied; a record without
    // an "event" field counts as "" and is skipped.
    for (auto& r : records())
        if (r.value("event", "") == event) out.push_back(std::move(r));
    return out;
}

std::string SmtpServer::data(size_t n) const {
    const auto all = events("data");
    // `n` counts from 0: with two messages received, data(1) is the second and data(2) throws.
    if (n >= all.size()) throw std::runtime_error("message " + std::to_string(n) + " non reçu par le pair SMTP");
    // The log keeps DATA as base64; an empty optional means it did not decode.
    auto bytes = text::base64_decode(all[n].at("data_base64").get<std::string>());
    if (!bytes) throw std::runtime_error("DATA illisible dans le relevé du pair SMTP");
    return *bytes;
}

bool SmtpServer::wait_for(std::string_view event, size_t count) const {
    // Each check re-reads the log, so `count` is compared against every step so far, not only the
    // new ones.
    return wait_until([&] { return events(event).size() >= count; });
}

}  // namespace vantrel::test_support
