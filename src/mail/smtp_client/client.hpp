// Our SMTP client: one blocking submission (or one connection test) per call, over implicit
// TLS or a mandatory STARTTLS upgrade on the shared socket layer (TLS 1.2 or newer, certificate
// and host name always verified). EHLO names the IPv4 loopback literal; AUTH uses PLAIN when the
// server offers it, else LOGIN. Connecting, and every read or write, is bounded by 60 seconds.
//
// Every failure is an SmtpError: one of eight categories, the reply code of a server reply, and
// the chain of underlying causes (nearest first) that the failure classes read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/io_error.hpp"
#include "net/socket.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace vantrel::smtp_client {

inline constexpr net::Millis kTimeout{60000};
inline constexpr std::string_view kEhloName = "[127.0.0.1]";

enum class Category {
    Transient,   // 4xx reply
    Permanent,   // 5xx reply
    Response,    // a reply that cannot be parsed, or a positive reply where none fits
    Client,      // refused by this client before or during the exchange
    Connection,  // TCP connect or TLS handshake failed (an invalid certificate included)
    Network,     // input/output failure during the exchange
    Tls,         // the TLS settings cannot be built
    Shutdown,    // the transport was already shut down
};

// One link of a failure's chain of underlying causes.
struct Cause {
    enum class Kind { Io, TlsLibrary, Text };
    Kind kind = Kind::Text;
    net::IoKind io = net::IoKind::Other;  // for Io
    std::string text;

    static Cause of_io(const net::IoError& e) { return {Kind::Io, e.kind, e.text}; }
    static Cause of_tls(std::string text) { return {Kind::TlsLibrary, net::IoKind::Other, std::move(text)}; }
    static Cause of_text(std::string text) { return {Kind::Text, net::IoKind::Other, std::move(text)}; }
};

struct SmtpError {
    Category category = Category::Client;
    std::optional<uint16_t> code;  // the reply code of a transient or permanent reply
    std::vector<Cause> causes;     // nearest first

    // The category's text, then ": " and the nearest cause's text when there is one:
    // "permanent error (550): 5.1.1 no such user", "Connection error: Connection refused (os error 111)".
    std::string display() const;
    // Whether the first input/output error along the causes is a time-out.
    bool timed_out() const;

    static SmtpError client(std::string text);
};

// The category's own text ("transient error (451)", "network error", …).
std::string category_text(Category category, std::optional<uint16_t> code);

enum class Security { ImplicitTls, StartTls };

// The sender and recipients of one submission, in order (duplicates kept).
struct SmtpEnvelope {
    std::string from;
    std::vector<std::string> to;
};

// One server reply: its code and its lines' texts.
struct Reply {
    uint16_t code = 0;
    std::vector<std::string> lines;
    // The lines' texts joined by a space.
    std::string text() const;
};

class SmtpClient {
public:
    // A client for `host` (kept as given: the name resolved and verified). Error: category Tls
    // when the TLS settings cannot be built. The port starts at the protocol's default for the
    // security (465 or 587).
    static Expected<SmtpClient, SmtpError> build(const std::string& host, Security security);

    void set_port(uint16_t port) { port_ = port; }
    void set_credentials(std::string login, std::string password);
    uint16_t port() const { return port_; }
    Security security() const { return security_; }

    // Opens a connection, submits `message` with `envelope`, closes. Nothing on success.
    std::optional<SmtpError> send(const SmtpEnvelope& envelope, std::string_view message);
    // Connects, greets, upgrades as configured, authenticates, then NOOP: true when the NOOP
    // was answered positively.
    struct TestOutcome {
        std::optional<SmtpError> error;
        bool noop_ok = false;
    };
    TestOutcome test_connection();

private:
    SmtpClient(std::string host, Security security, net::TlsConnector connector);
    class Session;

    std::string host_;
    Security security_;
    net::TlsConnector connector_;
    uint16_t port_;
    std::string login_;
    std::string password_;
    bool has_credentials_ = false;
};

// The DATA payload of a message: every line end made CR LF, a "." that begins a line doubled,
// a final CR LF, then the end marker ".\r\n".
std::string data_payload(std::string_view message);

// Parses one reply line: its code, whether more lines follow, and its text. Nothing when the
// line is not "ddd", "ddd text" or "ddd-text" with a code of 200 to 599.
struct ReplyLine {
    uint16_t code = 0;
    bool more = false;
    std::string text;
};
std::optional<ReplyLine> parse_reply_line(std::string_view line);

}  // namespace vantrel::smtp_client
