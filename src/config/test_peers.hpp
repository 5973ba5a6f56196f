// The seam through which only the test variants (build/test/vantrel, build/test/vantrel-cmd and
// the unit tests) reach servers on 127.0.0.1. The release programs link the closed form of this
// file: every query answers "nothing", and none of the variable names below is in their binary.
//
//   VANTREL_TEST_CA          a PEM file of certificate authorities trusted besides the system store
//   VANTREL_TEST_HOSTS       "host=127.0.0.1:port,…": where a configured service host really is
//                            (the host name is kept for TLS: SNI and certificate check)
//   VANTREL_TEST_UPDATER_KEY the minisign public key (Base64 of the key file) of the test updates
//   VANTREL_TEST_BUDGETS     "name=milliseconds,…": time budgets shortened so that tests never
//                            wait for the real ones (names: see budget() below)
//
// Nothing here, or anywhere, turns certificate or host-name verification off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::test_peers {

struct Address {
    std::string ip;
    uint16_t port = 0;
};

// True in the test variants only.
bool enabled();

// The extra CA file to trust, when the test variant was given one.
std::optional<std::string> extra_ca_file();

// The address a configured host name is sent to instead of its DNS answer (exact, case-insensitive
// match on the host name; the port of the entry replaces the configured port).
std::optional<Address> address_for(std::string_view host);

// Whether "localhost" passes the mail servers' allow rule.
bool localhost_allowed();

// The updater public key that replaces the built-in one.
std::optional<std::string> updater_key();

// A shortened time budget, by name: "relay" (the relay's total time-out), "reservation" (the
// life of an unclaimed relay reservation), "quarantine" and "diagnostic" (their total time-outs).
std::optional<std::chrono::milliseconds> budget(std::string_view name);

}  // namespace vantrel::test_peers
