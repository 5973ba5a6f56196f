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
    DovecotServer(const std::filesystem::path& work, const std::vector<DovecotUser>& users);
    int port() const { return process.ready().at("port").get<int>(); }
    std::string ca() const { return process.ready().at("ca").get<std::string>(); }
    // Kills the whole server at once, then starts it again on the same port.
    void kill_server();
    void start_server();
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
    PeerProcess process;

private:
    std::filesystem::path scenario_file_;
};

// A connection to a peer on 127.0.0.1 (TLS for "localhost", verified against the CA file
// `ca`), its greeting read. Throws std::runtime_error when that fails.
imap::Connection open_connection(int port, const std::string& ca);
// open_connection, then LOGIN; throws when the login fails.
imap::Session open_session(int port, const std::string& ca, const std::string& login, const std::string& password);

}  // namespace vantrel::test_support
