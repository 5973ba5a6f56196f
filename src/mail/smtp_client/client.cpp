/*
 * Runs one SMTP exchange per call. send and test_connection each build a Session that connects
 * (trying every resolved address under one shared deadline), reads the greeting, says EHLO,
 * upgrades with STARTTLS when configured and authenticates when credentials are set. send then
 * submits MAIL, RCPT and DATA. Replies are read line by line from the session's buffer and checked
 * by reply class, and every failure is shaped into an SmtpError whose category decides whether
 * QUIT is still sent.
 */
#include "mail/smtp_client/client.hpp"

#include <chrono>

#include "util/text.hpp"

namespace vantrel::smtp_client {

namespace {

// read_line checks this only after a search finds no line end, so the buffer can grow up to one
// 4096-byte chunk past it before the read fails.
constexpr size_t kLongestLine = 8192;
// Counts line texts without their line ends, summed over all lines of one multi-line reply.
constexpr size_t kLongestReply = 65536;

// An error with no reply code and a cause chain of exactly one link.
SmtpError failure(Category category, Cause cause) { return SmtpError{category, {}, {std::move(cause)}}; }

SmtpError response_failure(std::string text) { return failure(Category::Response, Cause::of_text(std::move(text))); }

// A reply that is not of the expected class: 4xx and 5xx as the server's refusal, anything else
// as an answer that does not fit the exchange.
SmtpError unexpected(const Reply& reply) {
    const std::string text = reply.text();
    if (reply.code >= 400 && reply.code < 600) {
        // For example, 451 gives Transient and 550 gives Permanent, both carrying the code. A 354
        // answering MAIL, or a 250 answering DATA, falls through to a Response error instead.
        SmtpError e{reply.code < 500 ? Category::Transient : Category::Permanent, reply.code, {}};
        if (!text.empty()) e.causes.push_back(Cause::of_text(text));
        return e;
    }
    return response_failure("unexpected reply " + std::to_string(reply.code) + (text.empty() ? "" : " " + text));
}

// Whether the server is still talking (it answered), so that QUIT is worth sending.
bool server_answered(const SmtpError& e) {
    // Client errors are raised on a live connection or before any connection exists; in the latter
    // case quit does nothing, because it checks stream_.
    return e.category == Category::Transient || e.category == Category::Permanent || e.category == Category::Client;
}

// The explicit length 3 keeps the NUL in the search set; a plain literal would end at it.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool has_non_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

// Uppercases ASCII letters only, independent of locale, so keyword matching is byte-exact.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Splits on spaces only: runs of spaces produce no empty words, and tabs stay inside words.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// ---- Errors ------------------------------------------------------------------------------

std::string category_text(Category category, std::optional<uint16_t> code) {
    const std::string shown = code ? std::to_string(*code) : "?";
    switch (category) {
        case Category::Transient: return "transient error (" + shown + ")";
        case Category::Permanent: return "permanent error (" + shown + ")";
        case Category::Response: return "response error";
        case Category::Client: return "internal client error";
        case Category::Connection: return "Connection error";
        case Category::Network: return "network error";
        case Category::Tls: return "tls error";
        case Category::Shutdown: return "transport has been shut down";
    }
    // Reached only by values outside the listed enumerators.
    return "internal client error";
}

std::string SmtpError::display() const {
    std::string out = category_text(category, code);
    // Only the nearest cause's text is shown; deeper links appear only through the classifiers.
    if (!causes.empty() && !causes.front().text.empty()) out += ": " + causes.front().text;
    return out;
}

bool SmtpError::timed_out() const {
    // Only the first Io link counts. For example, the chain [Text, Io ConnectionReset, Io
    // TimedOut] gives false.
    for (const auto& c : causes)
        if (c.kind == Cause::Kind::Io) return c.io == net::IoKind::TimedOut;
    return false;
}

SmtpError SmtpError::client(std::string text) { return failure(Category::Client, Cause::of_text(std::move(text))); }

std::string Reply::text() const {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

// ---- Wire helpers ------------------------------------------------------------------------

std::optional<ReplyLine> parse_reply_line(std::string_view line) {
    if (line.size() < 3) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
    // Digits were checked above, so the code is 0 to 999 here; anything outside 200 to 599 (such
    // as "199") is rejected.
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code < 200 || code > 599) return std::nullopt;
    ReplyLine out;
    out.code = static_cast<uint16_t>(code);
    // A bare "250" is a final line with empty text. "250x" is rejected, and "250 " gives empty
    // text.
    if (line.size() == 3) return out;
    if (line[3] != ' ' && line[3] != '-') return std::nullopt;
    out.more = line[3] == '-';
    out.text = std::string(line.substr(4));
    return out;
}

std::string data_payload(std::string_view message) {
    std::string out;
    // Reserves roughly one extra byte per 64 for added CRs and stuffed dots, plus the end marker.
    out.reserve(message.size() + message.size() / 64 + 8);
    bool line_start = true;
    for (size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r' || c == '\n') {
            // A CR LF pair, a lone CR and a lone LF each become one CR LF, so "\n\r" becomes two
            // line ends.
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
            out += "\r\n";
            line_start = true;
            continue;
        }
        // For example, "a\n.b" becomes "a\r\n..b\r\n.\r\n", and an empty message becomes just
        // ".\r\n".
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = false;
    }
    if (!line_start) out += "\r\n";
    out += ".\r\n";
    return out;
}

// ---- One connection ----------------------------------------------------------------------

class SmtpClient::Session {
public:
    explicit Session(const SmtpClient& client) : c_(client) {}

    // Connects, reads the greeting, says EHLO, upgrades with STARTTLS when so configured, and
    // authenticates when credentials are set.
    std::optional<SmtpError> open() {
        if (auto e = connect()) return e;
        auto greeting = read_reply();
        if (!greeting) return std::move(greeting).error();
        // The greeting must be of class 2 before anything is sent.
        if (greeting.value().code / 100 != 2) return unexpected(greeting.value());
        if (auto e = ehlo()) return e;
        if (c_.security_ == Security::StartTls) {
            if (!has("STARTTLS")) return SmtpError::client("STARTTLS is not supported on this server");
            if (auto e = expect("STARTTLS", 2)) return e;
            if (auto e = upgrade()) return e;
            // upgrade cleared the capabilities, so EHLO is repeated to read what the server offers
            // over TLS.
            if (auto e = ehlo()) return e;
        }
        // Implicit TLS skips STARTTLS entirely; without credentials the session stays
        // unauthenticated.
        if (c_.has_credentials_) return authenticate();
        return std::nullopt;
    }

    std::optional<SmtpError> submit(const SmtpEnvelope& envelope, std::string_view message) {
        // SMTPUTF8 is required only for non-ASCII envelope addresses; non-ASCII in the body alone
        // does not trigger this refusal.
        bool utf8 = has_non_ascii(envelope.from);
        for (const auto& to : envelope.to) utf8 = utf8 || has_non_ascii(to);
        if (utf8 && !has("SMTPUTF8"))
            return SmtpError::client("non-ASCII envelope address, and the server does not offer SMTPUTF8");
        std::string mail = "MAIL FROM:<" + envelope.from + ">";
        // BODY=8BITMIME is added only when the server offers it and the body has a byte of 0x80 or
        // above.
        if (has("8BITMIME") && has_non_ascii(message)) mail += " BODY=8BITMIME";
        if (utf8) mail += " SMTPUTF8";
        if (auto e = expect(mail, 2)) return e;
        // The first refused recipient ends the submission before DATA; an empty recipient list
        // sends no RCPT at all.
        for (const auto& to : envelope.to)
            if (auto e = expect("RCPT TO:<" + to + ">", 2)) return e;
        // DATA must be answered with class 3 (354) before the dot-stuffed payload, and the reply
        // after the end marker must be of class 2.
        if (auto e = expect("DATA", 3)) return e;
        if (auto e = write(data_payload(message))) return e;
        auto done = read_reply();
        if (!done) return std::move(done).error();
        if (done.value().code / 100 != 2) return unexpected(done.value());
        return std::nullopt;
    }

    Expected<Reply, SmtpError> command(std::string_view line) {
        // Write failures become Network errors; the reply is read only after the whole line was
        // written.
        if (auto e = write(std::string(line) + "\r\n")) return fail(std::move(*e));
        return read_reply();
    }

    // Says goodbye; the answer and any failure are of no interest.
    void quit() {
        // Skipped when no stream exists, for example after a failed connect or a failed STARTTLS
        // handshake.
        if (stream_) (void)command("QUIT");
    }

private:
    std::optional<SmtpError> connect() {
        auto addresses = net::resolve_system(c_.host_, c_.port_);
        if (!addresses) return failure(Category::Connection, Cause::of_io(addresses.error()));
        if (addresses.value().empty())
            return failure(Category::Connection, Cause::of_text("no address for host " + c_.host_));
        // All addresses share one deadline, so if the first attempt fails after 45 seconds, the
        // next one gets at most 15.
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        std::optional<net::Socket> socket;
        // Preset to a time-out so that running out of time reports one; otherwise the last
        // attempt's own error is kept.
        net::IoError last = net::IoError::custom(net::IoKind::TimedOut, "connection timed out");
        for (const auto& address : addresses.value()) {
            const auto left = std::chrono::duration_cast<net::Millis>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                last = net::IoError::custom(net::IoKind::TimedOut, "connection timed out");
                break;
            }
            auto connected = net::connect_tcp(address, left);
            if (connected) {
                socket = std::move(connected.value());
                break;
            }
            last = connected.error();
        }
        if (!socket) return failure(Category::Connection, Cause::of_io(last));
        // Each later read and write is bounded by kTimeout separately, not by the connect
        // deadline.
        if (auto t = socket->set_read_timeout(kTimeout); !t) return failure(Category::Connection, Cause::of_io(t.error()));
        if (auto t = socket->set_write_timeout(kTimeout); !t) return failure(Category::Connection, Cause::of_io(t.error()));
        // Implicit TLS handshakes at once; otherwise the plain stream is kept until a possible
        // upgrade.
        if (c_.security_ == Security::ImplicitTls) return handshake(std::move(*socket));
        stream_ = std::make_unique<net::TcpStream>(std::move(*socket));
        return std::nullopt;
    }

    std::optional<SmtpError> handshake(net::Socket socket) {
        auto tls = net::tls_handshake(c_.connector_, std::move(socket), c_.host_, kTimeout);
        if (!tls) {
            // A handshake time-out is recorded as an Io TimedOut cause, so timed_out() and
            // diagnostic_cause see a time-out; other handshake failures become TlsLibrary causes.
            // Both are Connection errors.
            if (tls.error() == net::kHandshakeTimedOut)
                return failure(Category::Connection,
                               Cause::of_io(net::IoError::custom(net::IoKind::TimedOut, tls.error())));
            return failure(Category::Connection, Cause::of_tls(tls.error()));
        }
        stream_ = std::move(tls.value());
        return std::nullopt;
    }

    // STARTTLS accepted: whatever the server sent before the handshake is dropped.
    std::optional<SmtpError> upgrade() {
        // Only a plain TCP stream can be upgraded; a TLS stream fails the cast.
        auto* plain = dynamic_cast<net::TcpStream*>(stream_.get());
        if (!plain) return SmtpError::client("STARTTLS on a connection that is already secured");
        net::Socket socket = std::move(*plain).into_socket();
        // stream_ stays empty if the handshake fails, so quit sends nothing afterwards.
        stream_.reset();
        buffer_.clear();
        capabilities_.clear();
        return handshake(std::move(socket));
    }

    std::optional<SmtpError> ehlo() {
        auto reply = command("EHLO " + std::string(kEhloName));
        if (!reply) return std::move(reply).error();
        if (reply.value().code / 100 != 2) return unexpected(reply.value());
        // The first line names the server and is not a capability; a reply always has at least one
        // line, and the guard only avoids stepping past an empty vector.
        capabilities_.assign(reply.value().lines.begin() + (reply.value().lines.empty() ? 0 : 1),
                             reply.value().lines.end());
        return std::nullopt;
    }

    bool has(std::string_view keyword) const {
        for (const auto& line : capabilities_) {
            const auto w = words(line);
            // The keyword must be passed in uppercase, because only the capability side is
            // uppercased, so "starttls" from the server matches "STARTTLS".
            if (!w.empty() && upper_ascii(w.front()) == keyword) return true;
        }
        return false;
    }

    // The mechanisms of the EHLO "AUTH" lines ("AUTH PLAIN LOGIN", or the older "AUTH=LOGIN").
    std::vector<std::string> mechanisms() const {
        std::vector<std::string> out;
        for (const auto& line : capabilities_) {
            auto w = words(line);
            if (w.empty()) continue;
            std::string first = upper_ascii(w.front());
            size_t from = 1;
            // In the "AUTH=" form the first word carries a mechanism itself, so "AUTH=LOGIN PLAIN"
            // gives LOGIN and PLAIN. Both forms add to one list, and duplicates are kept.
            if (text::starts_with(first, "AUTH=")) {
                w.front() = first.substr(5);
                from = 0;
            } else if (first != "AUTH") {
                continue;
            }
            for (size_t i = from; i < w.size(); ++i) out.push_back(upper_ascii(w[i]));
        }
        return out;
    }

    std::optional<SmtpError> authenticate() {
        const auto offered = mechanisms();
        auto offers = [&](std::string_view m) {
            for (const auto& o : offered)
                if (o == m) return true;
            return false;
        };
        // PLAIN wins whatever order the server lists the mechanisms in; its initial response is
        // NUL, login, NUL, password in base64, and a class 2 reply completes it.
        if (offers("PLAIN")) {
            std::string plain;
            plain += '\0';
            plain += c_.login_;
            plain += '\0';
            plain += c_.password_;
            return expect("AUTH PLAIN " + text::base64_encode(plain), 2);
        }
        if (offers("LOGIN")) {
            // LOGIN takes two 334 prompts, answered with the base64 login and then the base64
            // password; only the last answer must be of class 2.
            if (auto e = expect("AUTH LOGIN", 3)) return e;
            if (auto e = expect(text::base64_encode(c_.login_), 3)) return e;
            return expect(text::base64_encode(c_.password_), 2);
        }
        // A Client error, so send and test_connection still send QUIT to the server.
        return SmtpError::client("No compatible authentication mechanism was found");
    }

    // Sends one command and requires a reply of the class `klass` (2 or 3).
    std::optional<SmtpError> expect(std::string_view line, int klass) {
        auto reply = command(line);
        if (!reply) return std::move(reply).error();
        if (reply.value().code / 100 != klass) return unexpected(reply.value());
        return std::nullopt;
    }

    std::optional<SmtpError> write(std::string_view data) {
        // Reached only while stream_ is set; open returns before any write once connecting or the
        // handshake failed.
        if (auto w = stream_->write_all(data); !w) return failure(Category::Network, Cause::of_io(w.error()));
        return std::nullopt;
    }

    Expected<std::string, SmtpError> read_line() {
        for (;;) {
            // Lines end at LF; a trailing CR is dropped, so bare-LF replies are accepted too.
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (buffer_.size() > kLongestLine) return fail(response_failure("reply line too long"));
            char chunk[4096];
            auto n = stream_->read(chunk, sizeof chunk);
            if (!n) return fail(failure(Category::Network, Cause::of_io(n.error())));
            // A read of zero bytes means the server closed the connection, reported as an
            // UnexpectedEof Network error.
            if (n.value() == 0)
                return fail(failure(Category::Network,
                                    Cause::of_io(net::IoError::custom(net::IoKind::UnexpectedEof,
                                                                      "connection closed by the server"))));
            buffer_.append(chunk, n.value());
        }
    }

    Expected<Reply, SmtpError> read_reply() {
        Reply reply;
        size_t total = 0;
        for (;;) {
            auto line = read_line();
            if (!line) return fail(std::move(line).error());
            total += line.value().size();
            if (total > kLongestReply) return fail(response_failure("reply too long"));
            auto parsed = parse_reply_line(line.value());
            if (!parsed) return fail(response_failure("invalid reply line: " + text::sanitize_utf8(line.value())));
            // Every line of a multi-line reply must carry the same code; "250-a" followed by "251
            // b" fails.
            if (!reply.lines.empty() && parsed->code != reply.code)
                return fail(response_failure("reply codes differ within one reply"));
            reply.code = parsed->code;
            reply.lines.push_back(text::sanitize_utf8(parsed->text));
            // The line without '-' ends the reply.
            if (!parsed->more) return reply;
        }
    }

    const SmtpClient& c_;
    // Empty before connect, and again between upgrade's reset and a successful handshake.
    std::unique_ptr<net::Stream> stream_;
    std::string buffer_;
    std::vector<std::string> capabilities_;  // EHLO lines after the first
};

// ---- The client --------------------------------------------------------------------------

SmtpClient::SmtpClient(std::string host, Security security, net::TlsConnector connector)
    : host_(std::move(host)),
      security_(security),
      connector_(std::move(connector)),
      port_(security == Security::ImplicitTls ? 465 : 587) {}

Expected<SmtpClient, SmtpError> SmtpClient::build(const std::string& host, Security security) {
    auto connector = net::TlsConnector::client();
    // Failing to build the TLS settings is the only build error, of category Tls.
    if (!connector) return fail(failure(Category::Tls, Cause::of_tls(connector.error())));
    return SmtpClient(host, security, std::move(connector.value()));
}

void SmtpClient::set_credentials(std::string login, std::string password) {
    login_ = std::move(login);
    password_ = std::move(password);
    // The flag is set even for an empty login or password, so open will still try to authenticate.
    has_credentials_ = true;
}

std::optional<SmtpError> SmtpClient::send(const SmtpEnvelope& envelope, std::string_view message) {
    // A CR, LF or NUL would split the command line, so such addresses are refused before any
    // connection is made.
    bool unsafe = has_line_break_or_nul(envelope.from);
    for (const auto& to : envelope.to) unsafe = unsafe || has_line_break_or_nul(to);
    if (unsafe) return SmtpError::client("envelope address holding a line break or a NUL character");
    Session session(*this);
    auto failed = session.open();
    // submit runs only after open succeeded, and its error replaces the empty result.
    if (!failed) failed = session.submit(envelope, message);
    // A server that answered is told goodbye; a broken connection is only closed.
    if (!failed || server_answered(*failed)) session.quit();
    return failed;
}

SmtpClient::TestOutcome SmtpClient::test_connection() {
    Session session(*this);
    TestOutcome out;
    out.error = session.open();
    if (out.error) {
        if (server_answered(*out.error)) session.quit();
        return out;
    }
    auto noop = session.command("NOOP");
    // The connection counts as tested only if NOOP gets a class 2 reply; a negative reply still
    // gets QUIT, while an I/O failure skips it.
    out.noop_ok = noop && noop.value().code / 100 == 2;
    if (noop) session.quit();
    return out;
}

}  // namespace vantrel::smtp_client
