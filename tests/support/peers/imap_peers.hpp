// The IMAP test peers as objects: a real Dovecot and the scripted peer, each on a free port of
// 127.0.0.1 with a certificate of the throw-away CA, stopped when the object goes (and when
// the test process dies), and a plain way to open a connection to either.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imap/client.hpp"
#include "support/peers/peer_process.hpp"

namespace vantrel::test_support {

struct DovecotUser {
    std::string name;
    std::string password;
    // Wire name → raw messages (CR LF line ends). INBOX is always there.
    std::map<std::string, std::vector<std::string>> folders;
};

class DovecotServer {
public:
    // With `rawlog`, what every client sends after its login is kept (client_lines).
    DovecotServer(const std::filesystem::path& work, const std::vector<DovecotUser>& users, bool rawlog = false);
    int port() const { return process.ready().at("port").get<int>(); }
    std::string ca() const { return process.ready().at("ca").get<std::string>(); }
    // The lines `user`'s clients sent after their login, connection after connection, without
    // the raw log's time stamps.
    std::vector<std::string> client_lines(const std::string& user) const;
    // Kills the whole server at once, then starts it again on the same port.
    void kill_server();
    void start_server();
    // The server's own folder: its configuration, its log and the mail.
    std::filesystem::path root() const;
    // Runs doveadm on this server's configuration, as another mail client acting on the
    // account behind our back would; answers its standard output, throws when it fails.
    std::string doveadm(const std::vector<std::string>& args) const;
    // Dovecot's log as it stands (logins, disconnections, errors).
    std::string log() const;
    PeerProcess process;
};

class ScriptedImapPeer {
public:
    // `scenario`: {"connections": [[step, …], …]} (see imap_script_peer.py).
    ScriptedImapPeer(const std::filesystem::path& work, const nlohmann::json& scenario);
    int port() const { return process.ready().at("port").get<int>(); }
    std::string ca() const { return process.ready().at("ca").get<std::string>(); }
    // Replaces the scenario for the next connections.
    void set_scenario(const nlohmann::json& scenario);
    // The lines the peer read, in order, and how many connections it accepted.
    std::vector<std::string> received() const;
    size_t connections() const;
    // Waits (at most 30 s) until the peer has read `count` lines; false when it has not.
    bool wait_received(size_t count) const;
    // Creates the file a "wait_file" step waits for.
    void touch(const std::string& name) const;
    PeerProcess process;

private:
    std::filesystem::path work_;
    std::filesystem::path scenario_file_;
};

// Steps of scripted-peer scenarios.
namespace script {
inline nlohmann::json send(const std::string& text) { return {{"send", text}}; }
inline nlohmann::json expect() { return {{"expect", ""}}; }
// Reads a literal's data: the line leaves "$tag" alone.
inline nlohmann::json literal_data() { return {{"expect", ""}, {"keep_tag", true}}; }
inline nlohmann::json greeting() { return send("* OK ready\r\n"); }
inline nlohmann::json ok() { return send("$tag OK done\r\n"); }
inline nlohmann::json close_now() { return {{"close", true}}; }
inline nlohmann::json hold() { return {{"hold", true}}; }
inline nlohmann::json wait_file(const std::string& name) { return {{"wait_file", name}}; }
inline nlohmann::json no_tls() { return {{"no_tls", true}}; }
// A scenario of one script per connection, in order.
inline nlohmann::json connections(const std::vector<std::vector<nlohmann::json>>& scripts) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& steps : scripts) all.push_back(nlohmann::json(steps));
    return {{"connections", all}};
}
inline nlohmann::json one(const std::vector<nlohmann::json>& steps) { return connections({steps}); }
// A Zimbra server for every connection: {"user": LOGIN, "folders": [{"name", "acl", "status"}, …]}
// (see imap_script_peer.py).
inline nlohmann::json zimbra(const nlohmann::json& config) {
    nlohmann::json script = nlohmann::json::object();
    script["zimbra"] = config;
    nlohmann::json all = nlohmann::json::array();
    all.push_back(script);
    return {{"connections", all}};
}
}  // namespace script

// Registers `login`'s servers as "localhost" on `port` (the test variant's allow rule).
void point_login_at(const std::string& login, int port);

// The certificate file of a throw-away authority that signed none of the peers' certificates.
std::string other_ca();

// A connection to a peer on 127.0.0.1 (TLS for "localhost", verified against the CA file
// `ca`), its greeting read. Throws std::runtime_error when that fails.
imap::Connection open_connection(int port, const std::string& ca);
// open_connection, then LOGIN; throws when the login fails.
imap::Session open_session(int port, const std::string& ca, const std::string& login, const std::string& password);

}  // namespace vantrel::test_support
