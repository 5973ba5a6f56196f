#include "support/peers/imap_peers.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mail/imap_client/account_config.hpp"
#include "net/tls.hpp"
#include "util/subprocess.hpp"
#include "support/temp_home.hpp"

namespace vantrel::test_support {

namespace {

// INBOX is set to an empty list before the user's folders are copied, so it exists even when
// `folders` lacks it, while a user folder named INBOX overwrites it with its messages. Users and
// the rawlog flag go to dovecot-users.json, whose path the Python server receives.
std::vector<std::string> dovecot_argv(const std::filesystem::path& work, const std::vector<DovecotUser>& users,
                                      bool rawlog) {
    nlohmann::json config{{"users", nlohmann::json::array()}, {"rawlog", rawlog}};
    for (const auto& user : users) {
        nlohmann::json folders = nlohmann::json::object();
        folders["INBOX"] = nlohmann::json::array();
        for (const auto& [name, messages] : user.folders) folders[name] = messages;
        config["users"].push_back({{"name", user.name}, {"password", user.password}, {"folders", folders}});
    }
    std::filesystem::create_directories(work);
    const auto file = work / "dovecot-users.json";
    write_file(file, config.dump());
    return {"python3", (peers_dir() / "dovecot_server.py").string(), "--work", work.string(), "--config", file.string()};
}

// The scenario goes to scenario.json in `work`, the same file set_scenario later replaces.
std::vector<std::string> script_argv(const std::filesystem::path& work, const nlohmann::json& scenario) {
    std::filesystem::create_directories(work);
    const auto file = work / "scenario.json";
    write_file(file, scenario.dump());
    return {"python3", (peers_dir() / "imap_script_peer.py").string(), "--work", work.string(), "--scenario",
            file.string()};
}

}  // namespace

// Sixty seconds are allowed for the ready line instead of the default thirty.
DovecotServer::DovecotServer(const std::filesystem::path& work, const std::vector<DovecotUser>& users, bool rawlog)
    : process(dovecot_argv(work, users, rawlog), std::chrono::seconds(60)) {}

std::vector<std::string> DovecotServer::client_lines(const std::string& user) const {
    // The raw logs live in rawlog/<user> beside the folder of Dovecot's log file.
    const auto dir = std::filesystem::path(process.ready().at("log").get<std::string>()).parent_path() / "rawlog" / user;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".in") files.push_back(entry.path());
    // Sorting by path puts the .in files, one per connection, in name order; a missing folder
    // gives no lines.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
        std::istringstream in(read_file(file));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Each line starts with its time stamp ("1797352570.004462 ").
            const size_t space = line.find(' ');
            // The prefix is cut only when everything before the first space is digits and dots. In
            // "1797352570.004462 A1 NOOP" the first other character is the space, so the stamp
            // goes; in "A1 NOOP" it is 'A' at 0, not 2, so the line is kept.
            if (space != std::string::npos && line.find_first_not_of("0123456789.") == space) line.erase(0, space + 1);
            lines.push_back(line);
        }
    }
    return lines;
}

// The peer answers the "stop" command with JSON; a missing or false "stopped" field throws.
void DovecotServer::kill_server() {
    if (!process.request("stop").value("stopped", false)) throw std::runtime_error("Dovecot ne s'est pas arrêté");
}

// The restart waits up to 60 s for the "started" answer.
void DovecotServer::start_server() {
    if (!process.request("start", std::chrono::seconds(60)).value("started", false))
        throw std::runtime_error("Dovecot n'a pas redémarré");
}

std::filesystem::path DovecotServer::root() const {
    return std::filesystem::path(process.ready().at("log").get<std::string>()).parent_path();
}

// -c with this server's dovecot.conf makes doveadm act on this instance; the caller's arguments
// follow it.
std::string DovecotServer::doveadm(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"-c", (root() / "dovecot.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = subprocess::run("doveadm", argv, std::chrono::seconds(60));
    if (!ran.succeeded()) throw std::runtime_error("doveadm : " + ran.start_error + ran.err);
    return ran.out;
}

std::string DovecotServer::log() const {
    // The whole log is read in binary at the moment of the call.
    std::ifstream in(process.ready().at("log").get<std::string>(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ScriptedImapPeer::ScriptedImapPeer(const std::filesystem::path& work, const nlohmann::json& scenario)
    : process(script_argv(work, scenario)), work_(work), scenario_file_(work / "scenario.json") {}

// Polls received() with wait_until's default 30 s, rereading the whole record file on each poll.
bool ScriptedImapPeer::wait_received(size_t count) const {
    return wait_until([&] { return received().size() >= count; });
}

void ScriptedImapPeer::touch(const std::string& name) const { write_file(work_ / name, ""); }

void ScriptedImapPeer::set_scenario(const nlohmann::json& scenario) { replace_file(scenario_file_, scenario.dump()); }

// Each record in the file named by "log" is a JSON object whose "line" field is one line the peer
// read.
std::vector<std::string> ScriptedImapPeer::received() const {
    std::vector<std::string> lines;
    for (const auto& entry : read_jsonl(process.ready().at("log").get<std::string>()))
        lines.push_back(entry.at("line").get<std::string>());
    return lines;
}

// One JSON line per accepted connection in the file named by "connections".
size_t ScriptedImapPeer::connections() const {
    return read_jsonl(process.ready().at("connections").get<std::string>()).size();
}

// Only IMAP gets the port; the SMTP host is set to localhost with no port here. A false result
// from set_account_config means the host rule refused localhost.
void point_login_at(const std::string& login, int port) {
    account_config::SetAccountConfigOptions o;
    o.imapHost = "localhost";
    o.imapPort = static_cast<uint16_t>(port);
    o.smtpHost = "localhost";
    o.emailDomain = "ac-test.fr";
    o.login = login;
    if (!account_config::set_account_config(o)) throw std::runtime_error("localhost refusé par la règle des serveurs");
}

// Runs ca.py for a shared authority named "other" and returns the "ca" field of its JSON output.
std::string other_ca() {
    auto made = subprocess::run("python3", {(peers_dir() / "ca.py").string(), "-", "--shared", "--name", "other"},
                                std::chrono::seconds(60));
    if (!made.succeeded()) throw std::runtime_error("ca.py : " + made.err);
    return nlohmann::json::parse(made.out).at("ca").get<std::string>();
}

// The CA file reaches the TLS client through VANTREL_TEST_CA, held in env for this function's
// scope and set before the connector is made. The 30 s read and write timeouts keep a silent peer
// from hanging the test. The greeting line is read into a discarded string, and greeting_read
// marks it as taken.
imap::Connection open_connection(int port, const std::string& ca) {
    ScopedEnv env;
    env.set("VANTREL_TEST_CA", ca);
    auto connector = net::TlsConnector::client();
    if (!connector) throw std::runtime_error("TLS : " + connector.error());
    auto address = net::parse_ip_literal("127.0.0.1", static_cast<uint16_t>(port));
    auto socket = net::connect_tcp(*address, std::chrono::seconds(10));
    if (!socket) throw std::runtime_error("TCP : " + socket.error().text);
    (void)socket.value().set_read_timeout(std::chrono::seconds(30));
    (void)socket.value().set_write_timeout(std::chrono::seconds(30));
    auto stream = net::tls_handshake(connector.value(), std::move(socket.value()), "localhost", std::chrono::seconds(10));
    if (!stream) throw std::runtime_error("TLS : " + stream.error());
    imap::Connection conn(std::move(stream.value()));
    std::string greeting;
    if (auto r = conn.readline(greeting); !r) throw std::runtime_error("accueil : " + r.error().display());
    conn.greeting_read = true;
    return conn;
}

// Login and password go through validate_str before the LOGIN command is built. A failure to send
// the command or to read its answer throws.
imap::Session open_session(int port, const std::string& ca, const std::string& login, const std::string& password) {
    imap::Connection conn = open_connection(port, ca);
    auto user = imap::client::validate_str(login);
    auto pass = imap::client::validate_str(password);
    if (!user || !pass) throw std::runtime_error("identifiant ou mot de passe refusé");
    imap::CommandLine line("LOGIN ");
    line.add(std::move(user.value())).add(" ").add(std::move(pass.value()));
    if (auto w = conn.run_command(line); !w) throw std::runtime_error("LOGIN : " + w.error().display());
    if (auto r = conn.read_response(); !r) throw std::runtime_error("LOGIN : " + r.error().display());
    return imap::Session(std::move(conn));
}

}  // namespace vantrel::test_support
