// The relay as the programs run it: the test variant of the command harness reaches the test
// server through VANTREL_TEST_HOSTS and prints the progress events; the release harness reads
// no host mapping or CA from the environment, so the same call never reaches it.
#include <gtest/gtest.h>

#include <sstream>

#include "support/service_peers.hpp"
#include "util/subprocess.hpp"

#if !defined(VANTREL_CMD) || !defined(VANTREL_TEST_CMD)
#error "VANTREL_CMD and VANTREL_TEST_CMD must name the two harnesses"
#endif

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;

namespace {

std::vector<json> run(const char* program, const json& args) {
    auto outcome = subprocess::run(program, {"vantrel_http_relay", args.dump()}, std::chrono::seconds(60), "/dev/null");
    std::vector<json> lines;
    std::istringstream out(outcome.out);
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    return lines;
}

}  // namespace

TEST(RelayPrograms, OnlyTheTestVariantReachesTheTestServer) {
    ServicePeers peers(json::array({{{"path", "/annonces/current.json"}, {"body", "[]"}}}));
    const json args = {{"url", ServicePeers::product("/annonces/current.json")}, {"method", "GET"},
                       {"headers", json::array()}, {"progressId", "00000000-0000-4000-8000-000000000001"}};
    const auto released = run(VANTREL_CMD, args);
    ASSERT_EQ(released.size(), 2u) << released.size();  // the "request" event, then the failure
    EXPECT_EQ(released[0]["payload"]["phase"], "request");
    EXPECT_EQ(released[1]["ok"], false);
    EXPECT_EQ(released[1]["error"].get<std::string>().rfind("VANTREL_HTTP_ERROR|request|connect|0|", 0), 0u)
        << released[1];
    EXPECT_TRUE(peers.requests().empty());

    const auto tested = run(VANTREL_TEST_CMD, args);
    ASSERT_EQ(tested.size(), 3u);
    EXPECT_EQ(tested[0], (json{{"event", "vantrel-http-progress"},
                               {"payload", {{"id", args["progressId"]}, {"phase", "request"}, {"status", 0}}}}));
    EXPECT_EQ(tested[1]["payload"]["phase"], "body");
    EXPECT_EQ(tested[2]["ok"], true);
    EXPECT_EQ(tested[2]["value"]["bodyBase64"], "W10=");
    EXPECT_EQ(peers.requests().size(), 1u);
}
