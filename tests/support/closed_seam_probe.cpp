// The connection layer as the release programs build it (the closed test-peer seam): prints, as
// one JSON line, whether "localhost" passes the mail servers' allow rule and what a connection to
// 127.0.0.1 on the given port gives, whatever VANTREL_TEST_CA says.
//
//   closed_seam_probe PORT
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/connect.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) return 2;
    using namespace vantrel;
    auto connected = imap_pool::connect_session_with_stream("sonde@ac-test.fr", "sans importance", "127.0.0.1",
                                                            static_cast<uint16_t>(port));
    nlohmann::json out{{"localhost_allowed", account_config::is_allowed_academic_host("localhost")},
                       {"connected", connected.ok()},
                       {"error", connected.ok() ? "" : connected.error()}};
    std::puts(out.dump().c_str());
    return 0;
}
