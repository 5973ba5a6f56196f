// A login, a password and a server into a logged-in IMAP session over implicit TLS, within
// fixed budgets: 30 seconds for name resolution, TCP and TLS together; at most two addresses
// in flight, 250 ms apart, each TCP attempt cut after 8 seconds. A host that says it has too
// many connections is left alone for 30, 60, 120, then 240 seconds.
//
// Every failure is a text; connection failures end with "[imap-connect phase=…]" and none
// carries the password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/client.hpp"
#include "mail/imap_client/clock.hpp"
#include "net/tls.hpp"
#include "util/result.hpp"

namespace vantrel::imap_pool {

inline constexpr Millis kConnectBudget{30000};
inline constexpr Millis kTcpAttemptCut{8000};
inline constexpr Millis kStagger{250};
inline constexpr Millis kSessionTimeout{30000};

// A logged-in session and a second handle on its socket (to shut it down from another thread).
struct Connected {
    imap::Session session;
    net::Socket second;
};

Result<Connected> connect_session_with_tls(std::string_view login, std::string_view password, const std::string& host,
                                           uint16_t port, const net::TlsConnector& connector);
// With the default client configuration. "TLS builder: {}" when it cannot be built.
Result<Connected> connect_session_with_stream(std::string_view login, std::string_view password,
                                              const std::string& host, uint16_t port);
// With the host and port that the account registry gives for the login.
Result<imap::Session> connect_and_login(std::string_view login, std::string_view password);

// "TLS connect: {} [imap-connect phase=tls outcome={} elapsed_ms={} timeout_ms={}]".
std::string tls_connect_error(std::string_view handshake_error, bool interrupted, Instant started, uint64_t budget_ms);

// The order addresses are tried in: repeats dropped, IPv4 and IPv6 interleaved, IPv4 first.
std::vector<net::SocketAddress> order_addresses(const std::vector<net::SocketAddress>& addresses);

// The cool-down key of a host: trimmed, ASCII lower-cased (the port is not part of it).
std::string host_key(std::string_view host);

// Milliseconds for a diagnostic suffix: capped at 3600000, rounded up to a multiple of 100.
uint64_t suffix_ms(Millis elapsed);

}  // namespace vantrel::imap_pool

namespace vantrel::imap_client::session {

// A dedicated session, outside the pools (logged out by its owner at the end of its work).
Result<imap::Session> login(std::string_view login, std::string_view password);

}  // namespace vantrel::imap_client::session
