/*
 * Opens a logged-in IMAP session over TLS. The host's cool-down is checked first, then the
 * password is resolved through the keychain and the host name is resolved within the overall
 * budget. AttemptLoop then races TCP connects and TLS handshakes across the ordered addresses
 * until one stream is established. The greeting is read and LOGIN is sent. A saturation reply
 * starts or lengthens the host's cool-down, and a successful LOGIN clears it. Every deadline reads
 * time from clock(), so a replaced clock drives all of them.
 */
#include "mail/imap_client/connect.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "keychain/keychain.hpp"
#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/diagnostics.hpp"
#include "mail/imap_client/imap_dns.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::imap_pool {

namespace {

using ImapError = imap::error::Error;
using imap::failure;

// ---- Cool-down per host ------------------------------------------------------------------

struct CooldownState {
    // Wall-clock millisecond until which connects to this host are refused; 0 means no cool-down.
    std::atomic<uint64_t> until_ms{0};
    // Length of the last cool-down started, which the next saturation may double; reset to 0 after
    // a successful login.
    std::atomic<uint64_t> last_cooldown_ms{0};
};

CooldownState& cooldown_of(const std::string& key) {
    // Entries live for the rest of the process (never destroyed: connections of watcher threads
    // may still read them while the process exits).
    static auto& mutex = *new std::mutex;
    static auto& states = *new std::unordered_map<std::string, std::unique_ptr<CooldownState>>;
    std::lock_guard guard(mutex);
    // operator[] inserts an empty slot for a new key; the state lives behind a unique_ptr, so the
    // returned reference stays valid when the map rehashes.
    auto& slot = states[key];
    if (!slot) slot = std::make_unique<CooldownState>();
    return *slot;
}

constexpr uint64_t kFirstCooldownMs = 30000;
constexpr uint64_t kLongestCooldownMs = 240000;

// ---- Texts -------------------------------------------------------------------------------

Millis since(Instant start) { return std::chrono::duration_cast<Millis>(clock().now() - start); }

// The outcome tag comes from the I/O error kind: TimedOut is reported as deadline, WouldBlock as
// capacity, anything else as failure; timeout_ms is always the whole connect budget.
std::string dns_error(const std::string& host, const net::IoError& e, Instant started) {
    const char* outcome = e.kind == net::IoKind::TimedOut     ? "deadline"
                          : e.kind == net::IoKind::WouldBlock ? "capacity"
                                                              : "failure";
    return text::fill("DNS lookup '{}': {} [imap-connect phase=dns outcome={} elapsed_ms={} timeout_ms={}]",
                      {host, e.text, outcome, std::to_string(suffix_ms(since(started))),
                       std::to_string(kConnectBudget.count())});
}

}  // namespace

// Example: [v6a, v4a, v4a, v6b, v4b] drops the repeated v4a, splits into v4 [v4a, v4b] and v6
// [v6a, v6b], and yields v4a, v6a, v4b, v6b; the family with more addresses has its extra ones at
// the end.
std::vector<net::SocketAddress> order_addresses(const std::vector<net::SocketAddress>& addresses) {
    std::vector<net::SocketAddress> v4, v6, seen;
    for (const auto& a : addresses) {
        bool repeated = false;
        for (const auto& s : seen) repeated = repeated || s == a;
        if (repeated) continue;
        seen.push_back(a);
        (a.is_ipv4() ? v4 : v6).push_back(a);
    }
    std::vector<net::SocketAddress> out;
    for (size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
        if (i < v4.size()) out.push_back(v4[i]);
        if (i < v6.size()) out.push_back(v6[i]);
    }
    return out;
}

namespace {

// ---- The staggered attempts --------------------------------------------------------------

struct Attempt {
    net::SocketAddress address;
    bool first_pass = true;
    // Time after which this attempt gives up its slot, but only while another address is queued.
    Instant slot_deadline;
    // Connecting
    net::Socket socket;
    // Cut for the TCP phase alone: kTcpAttemptCut after the start, never past the overall budget.
    Instant hard_deadline;
    // Handshaking
    std::optional<net::TlsHandshake> handshake;
    // Clone of the socket taken before the socket moves into the handshake; it becomes
    // Connected::second.
    net::Socket second;
    Instant handshake_started;
    // Budget left when the handshake began; used only in diagnostic texts.
    uint64_t budget_ms = 0;

    int fd() const { return handshake ? handshake->socket().fd() : socket.fd(); }
    // Before the handshake the descriptor is polled for writability, which signals that a
    // non-blocking connect has ended; during the handshake, the handshake says which direction it
    // waits on.
    short events() const { return handshake ? (handshake->wants_write() ? POLLOUT : POLLIN) : POLLOUT; }
};

struct Established {
    std::unique_ptr<net::TlsStream> stream;
    net::Socket second;
};

// The timeout text of an attempt, phrased for the phase it reached.
std::string expired_text(const Attempt& a) {
    if (a.handshake) return tls_connect_error("", true, a.handshake_started, a.budget_ms);
    return "TCP connect: " + a.address.to_string() + ": connection timed out";
}

// Keeps at most two attempts in flight. A new one starts kStagger after the last start, or at once
// after a failure. Addresses whose first-pass slot expired are queued once more in retry_.
class AttemptLoop {
public:
    AttemptLoop(std::deque<net::SocketAddress> addresses, const std::string& host, const net::TlsConnector& connector,
                Instant overall)
        : first_(std::move(addresses)), host_(host), connector_(connector), overall_(overall) {}

    Result<Established> run() {
        next_start_ = clock().now();
        for (;;) {
            Instant now = clock().now();
            if (now >= overall_) {
                // When the budget ends with attempts still running, the newest one's timeout text
                // is the reported error.
                if (!in_flight_.empty()) last_error_ = expired_text(in_flight_.back());
                return err(last_error_);
            }
            maybe_start(now);
            if (auto done = visit()) return std::move(*done);
            // Nothing in flight and nothing queued: every address failed, and the last failure is
            // returned.
            if (in_flight_.empty() && !queued()) return err(last_error_);
            pause();
        }
    }

private:
    bool queued() const { return !first_.empty() || !retry_.empty(); }

    void maybe_start(Instant now) {
        // A new attempt starts only when a slot is free and either nothing is in flight or the
        // stagger delay has passed; first-pass addresses go before retries.
        if (in_flight_.size() >= 2 || !queued()) return;
        if (!in_flight_.empty() && now < next_start_) return;
        const bool from_first = !first_.empty();
        auto& queue = from_first ? first_ : retry_;
        const size_t waiting = queue.size();
        Attempt a;
        a.address = queue.front();
        queue.pop_front();
        a.first_pass = from_first;
        // The first attempt in flight may use the whole budget. A later one gets an equal share of
        // what is left among the addresses still waiting, counted before the pop. Example: 24 s
        // left and 3 waiting gives a slot of 8 s.
        a.slot_deadline = in_flight_.empty() ? overall_ : now + (overall_ - now) / static_cast<int64_t>(waiting);
        auto created = net::Socket::create(a.address.family());
        if (!created) return failed_start("TCP socket: " + created.error().text, now);
        a.socket = std::move(created.value());
        if (auto nb = a.socket.set_nonblocking(true); !nb) return failed_start("TCP nonblocking: " + nb.error().text, now);
        if (auto c = a.socket.start_connect(a.address); !c)
            return failed_start("TCP connect: " + a.address.to_string() + ": " + c.error().text, now);
        a.hard_deadline = std::min(now + kTcpAttemptCut, overall_);
        next_start_ = now + kStagger;
        in_flight_.push_back(std::move(a));
    }

    void failed_start(std::string text, Instant now) {
        last_error_ = std::move(text);
        // A start that fails frees the next start at once, so the next address is tried without
        // waiting for the stagger.
        next_start_ = now;
    }

    // One pass over the attempts in flight; the established stream when one got through.
    std::optional<Result<Established>> visit() {
        bool kept = false;
        for (size_t i = 0; i < in_flight_.size();) {
            Attempt& a = in_flight_[i];
            const Instant now = clock().now();
            // Until an attempt has been kept in this pass, the one examined is the oldest
            // survivor, and its slot deadline is widened to the overall budget.
            if (!kept) a.slot_deadline = overall_;  // the oldest may use the whole budget
            if (now >= a.slot_deadline && queued()) {
                last_error_ = expired_text(a);
                // Only a first-pass address is re-queued; a retried address whose slot expires is
                // dropped for good.
                if (a.first_pass) retry_.push_back(a.address);
                next_start_ = now;
                in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (now >= overall_) {
                last_error_ = expired_text(a);
                in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            auto step = advance(a, now);
            if (!step.failure && !step.done) {
                kept = true;
                ++i;
                continue;
            }
            if (step.done) {
                in_flight_.clear();  // the others lose
                return std::move(*step.done);
            }
            last_error_ = std::move(*step.failure);
            next_start_ = clock().now();
            in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return std::nullopt;
    }

    struct Step {
        std::optional<std::string> failure;
        std::optional<Result<Established>> done;
    };

    // Drives one attempt a step: the TCP phase until the socket has a peer, then the TLS
    // handshake. The Step is empty while in progress; otherwise it holds either a failure text or
    // the established stream.
    Step advance(Attempt& a, Instant now) {
        if (!a.handshake) {
            if (now >= a.hard_deadline) return {"TCP connect: " + a.address.to_string() + ": connection timed out", {}};
            if (auto e = a.socket.take_error()) return {"TCP connect: " + a.address.to_string() + ": " + e->text, {}};
            // Connect not finished and no error pending: keep waiting.
            if (!a.socket.has_peer()) return {};
            const auto left = std::chrono::duration_cast<Millis>(overall_ - now);
            if (left.count() <= 0) return {std::string("TCP connect: budget de connexion épuisé"), {}};
            if (auto t = a.socket.set_read_timeout(left); !t) return {"TCP timeout: " + t.error().text, {}};
            if (auto t = a.socket.set_write_timeout(left); !t) return {"TCP timeout: " + t.error().text, {}};
            auto second = a.socket.try_clone();
            if (!second) return {"TcpStream try_clone: " + second.error().text, {}};
            a.second = std::move(second.value());
            // The remaining budget is recorded before the socket moves into the handshake, so
            // later handshake errors can report it.
            a.budget_ms = static_cast<uint64_t>(left.count());
            a.handshake_started = now;
            auto started = net::TlsHandshake::start(connector_, std::move(a.socket), host_);
            if (!started) return {tls_connect_error(started.error(), false, a.handshake_started, a.budget_ms), {}};
            a.handshake.emplace(std::move(started.value()));
        }
        switch (a.handshake->step()) {
            case net::TlsHandshake::State::InProgress:
                return {};
            case net::TlsHandshake::State::Failed:
                return {tls_connect_error(a.handshake->error(), false, a.handshake_started, a.budget_ms), {}};
            case net::TlsHandshake::State::Done:
                break;
        }
        // A handshake that completes after the overall deadline is still refused.
        if (clock().now() > overall_)
            return {text::fill("TLS connect: budget de handshake épuisé [imap-connect phase=tls outcome=interrupted "
                               "elapsed_ms={} timeout_ms={}]",
                               {std::to_string(suffix_ms(since(a.handshake_started))), std::to_string(a.budget_ms)}),
                    {}};
        // finish consumes the handshake and yields the TLS stream; the clone taken earlier is
        // paired with it.
        auto stream = std::move(*a.handshake).finish();
        if (!stream) return {"TLS connect blocking: " + stream.error().text, {}};
        return {{}, Result<Established>(Established{std::move(stream.value()), std::move(a.second)})};
    }

    void pause() {
        const Instant now = clock().now();
        // Waits at most 10 ms and never past the overall deadline. When a slot is free and
        // addresses are queued, it also waits no later than the next permitted start. Readiness of
        // any in-flight descriptor can end the wait early.
        Millis wait = std::min(Millis(10), std::chrono::duration_cast<Millis>(overall_ - now));
        if (in_flight_.size() < 2 && queued())
            wait = std::min(wait, std::chrono::duration_cast<Millis>(next_start_ - now));
        if (wait.count() <= 0) return;
        std::vector<pollfd> fds;
        for (const auto& a : in_flight_) fds.push_back(pollfd{a.fd(), a.events(), 0});
        clock().wait(fds, wait);
    }

    std::deque<net::SocketAddress> first_, retry_;
    std::vector<Attempt> in_flight_;
    std::string host_;
    const net::TlsConnector& connector_;
    Instant overall_;
    Instant next_start_;
    // Reported when the budget ends before any attempt recorded an error.
    std::string last_error_ = "TCP connect: budget de connexion épuisé";
};

// ---- LOGIN ---------------------------------------------------------------------------------

// The text of a failed greeting or LOGIN, and the cool-down a saturated server starts.
std::string login_failure(const ImapError& error, CooldownState& cooldown) {
    const std::string shown = error.display();
    const std::string lower = text::to_lower_ascii(shown);
    // Saturation is recognised by text: both "too many" and "connection" anywhere in the
    // lower-cased message, or "maximum number of connections".
    const bool saturated = (lower.find("too many") != std::string::npos && lower.find("connection") != std::string::npos) ||
                           lower.find("maximum number of connections") != std::string::npos;
    if (saturated) {
        const uint64_t now = clock().wall_ms();
        const uint64_t last = cooldown.last_cooldown_ms.load();
        // The cool-down doubles only while the previous one is still running and its length is
        // recorded, capped at kLongestCooldownMs; otherwise it starts again at 30 s. Example: a
        // last length of 120000 doubles to 240000, and 240000 stays 240000.
        const uint64_t length = cooldown.until_ms.load() > now && last != 0 ? std::min(last * 2, kLongestCooldownMs)
                                                                             : kFirstCooldownMs;
        cooldown.last_cooldown_ms.store(length);
        // The end time stops at UINT64_MAX instead of wrapping.
        cooldown.until_ms.store(now > UINT64_MAX - length ? UINT64_MAX : now + length);
        std::fprintf(stderr, "[imap_pool] saturation connexions (%s) → cooldown %llus sur ce host\n",
                     std::string(text::trim(shown)).c_str(), static_cast<unsigned long long>(length / 1000));
        return "CONN_COOLDOWN: serveur sature les connexions, réessai différé (" + shown + ")";
    }
    // An [UNAVAILABLE] response is checked before the authentication tests, so it is never
    // reported as AUTH_FAILED.
    if (lower.find("[unavailable]") != std::string::npos) return "IMAP login: " + shown;
    const std::string_view kind = imap_client::diagnostics::failure_kind(error);
    if (kind == "no" || kind == "bad" || lower.find("authenticationfailed") != std::string::npos ||
        lower.find("login failed") != std::string::npos || lower.find("authentication failed") != std::string::npos)
        return "AUTH_FAILED: " + shown;
    return "IMAP login: " + shown;
}

// Both strings pass validate_str before anything is written; a rejected value ends the call with
// its error, and no command is sent.
imap::ImapResult<Unit> send_login(imap::Connection& conn, std::string_view login, std::string_view password) {
    auto user = imap::client::validate_str(login);
    if (!user) return failure(std::move(user).error());
    auto pass = imap::client::validate_str(password);
    if (!pass) return failure(std::move(pass).error());
    imap::CommandLine line("LOGIN ");
    line.add(std::move(user.value())).add(" ").add(std::move(pass.value()));
    if (auto w = conn.run_command(line); !w) return w;
    auto r = conn.read_response();
    if (!r) return failure(std::move(r).error());
    return Unit{};
}

}  // namespace

// Example: " Imap.Host " becomes "imap.host".
std::string host_key(std::string_view host) { return text::to_lower_ascii(unicode::trim(host)); }

uint64_t suffix_ms(Millis elapsed) {
    const uint64_t ms = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count())), 3600000);
    // Example: 1234 ms becomes 1300, 1200 stays 1200, and a negative elapsed time becomes 0.
    return (ms + 99) / 100 * 100;
}

std::string tls_connect_error(std::string_view handshake_error, bool interrupted, Instant started, uint64_t budget_ms) {
    const std::string shown = ImapError::tls_handshake(std::string(handshake_error), interrupted).display();
    return text::fill("TLS connect: {} [imap-connect phase=tls outcome={} elapsed_ms={} timeout_ms={}]",
                      {shown, interrupted ? "interrupted" : "failure", std::to_string(suffix_ms(since(started))),
                       std::to_string(budget_ms)});
}

Result<Connected> connect_session_with_tls(std::string_view login, std::string_view password, const std::string& host,
                                           uint16_t port, const net::TlsConnector& connector) {
    CooldownState& cooldown = cooldown_of(host_key(host));
    const uint64_t now_ms = clock().wall_ms();
    const uint64_t until = cooldown.until_ms.load();
    // A host in cool-down is refused before the keychain, DNS or any socket is touched. The wait
    // is rounded up to whole seconds, at least 1: 1500 ms left reports 2s.
    if (until > now_ms) {
        const uint64_t seconds = std::max<uint64_t>(1, (until - now_ms + 999) / 1000);
        return err("CONN_COOLDOWN: serveur sature les connexions, nouvelle tentative dans " + std::to_string(seconds) + "s");
    }
    auto resolved_password = keychain::resolve_password(login, password);
    if (!resolved_password) return Error{resolved_password.error()};

    const Instant started = clock().now();
    const Instant overall = started + kConnectBudget;
    // Resolution shares the overall deadline, so time spent on DNS shortens what TCP and TLS may
    // use.
    auto addresses = imap_dns::resolve(host, port, overall);
    if (!addresses) return err(dns_error(host, addresses.error(), started));
    if (addresses.value().empty()) return err("No address for host '" + host + "'");

    const auto order = order_addresses(addresses.value());
    auto established = AttemptLoop({order.begin(), order.end()}, host, connector, overall).run();
    if (!established) return Error{established.error()};
    auto& stream = *established.value().stream;
    // Once connected, the per-attempt socket timeouts are replaced by the fixed session timeouts.
    if (auto t = stream.set_read_timeout(kSessionTimeout); !t) return err("set_read_timeout: " + t.error().text);
    if (auto t = stream.set_write_timeout(kSessionTimeout); !t) return err("set_write_timeout: " + t.error().text);
    imap::Connection conn(std::move(established.value().stream));
    std::string greeting;
    if (auto g = conn.readline(greeting); !g) return err("IMAP greeting: " + g.error().display());
    conn.greeting_read = true;
    if (auto l = send_login(conn, login, resolved_password.value()); !l) return err(login_failure(l.error(), cooldown));
    // A successful LOGIN ends any cool-down for the host and resets the doubling.
    cooldown.until_ms.store(0);
    cooldown.last_cooldown_ms.store(0);
    return Connected{imap::Session(std::move(conn)), std::move(established.value().second)};
}

Result<Connected> connect_session_with_stream(std::string_view login, std::string_view password,
                                              const std::string& host, uint16_t port) {
    auto connector = net::TlsConnector::client();
    if (!connector) return err("TLS builder: " + connector.error());
    return connect_session_with_tls(login, password, host, port, connector.value());
}

Result<imap::Session> connect_and_login(std::string_view login, std::string_view password) {
    const auto config = account_config::for_login(login);
    auto connected = connect_session_with_stream(login, password, config.imap_host, config.imap_port);
    if (!connected) return Error{connected.error()};
    return std::move(connected.value().session);
}

}  // namespace vantrel::imap_pool

namespace vantrel::imap_client::session {

Result<imap::Session> login(std::string_view login, std::string_view password) {
    return imap_pool::connect_and_login(login, password);
}

}  // namespace vantrel::imap_client::session
