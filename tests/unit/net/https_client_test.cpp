// The HTTPS client layer on its own: the request-header rule, a stop from another thread, and
// the redirects it follows by default (the relay's own policies are tested with the relay).
#include <gtest/gtest.h>

#include <thread>

#include "net/https_client.hpp"
#include "support/service_peers.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a GET request for a URL with its last two members value-initialised; value() unwraps the
// parse, so every URL given here must parse.
https_client::Request get(const std::string& url) { return {"GET", http::parse_url(url).value(), {}, {}}; }

// An Interrupt the test trips by hand: the client hands it a waker through keep_waker, and stop()
// uses that waker to end a wait already in progress.
class ManualStop : public https_client::Interrupt {
public:
    void keep_waker(std::shared_ptr<https_client::Waker> waker) override {
        std::lock_guard guard(mutex_);
        waker_ = std::move(waker);
    }
    bool stop_requested() const override { return stopped_.load(); }
    void stop() {
        // The flag is raised before the wake, so a wait that the waker ends already finds
        // stop_requested() true.
        stopped_ = true;
        std::lock_guard guard(mutex_);
        // If no waker has been handed over yet, only the flag is set and the client has to read it
        // on its own.
        if (waker_) waker_->wake();
    }

private:
    // Guards waker_, which keep_waker and stop() reach from different threads.
    std::mutex mutex_;
    std::shared_ptr<https_client::Waker> waker_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

TEST(HttpsClient, RequestHeadersMustBeValidAndLeaveTheFramingToTheClient) {
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Note", "texte libre, \"guillemets\" et\ttabulation"}, {"x-a_b.c~!", ""}, {"Accept-Encoding", "gzip"}})
        EXPECT_EQ(https_client::header_refusal(name, value), std::nullopt) << name;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"", "x"}, {"X Note", "x"}, {"X:Note", "x"}, {"Nôte", "x"}, {"X-Note", "a\rb"}, {"X-Note", "a\nb"},
             {"X-Note", std::string("a\0b", 3)}, {"X-Note", "a\x7f"}, {"HOST", "x"}, {"Content-Length", "1"},
             {"Transfer-Encoding", "chunked"}, {"Connection", "close"}, {"Keep-Alive", "5"},
             {"Proxy-Connection", "x"}, {"te", "trailers"}, {"Trailer", "x"}, {"Upgrade", "h2c"}})
        EXPECT_NE(https_client::header_refusal(name, value), std::nullopt) << name;
}

// The peer holds /muet for 5000 ms and the client allows 10 s in all, so only the stop can end
// head() within the 200 ms checked below.
TEST(HttpsClient, AStopFromAnotherThreadEndsTheWaitAtOnce) {
    ServicePeers peers(json::array({{{"path", "/muet"}, {"delay_ms", 5000}}}));
    https_client::Options options;
    options.total_timeout = std::chrono::seconds(10);
    auto exchange = https_client::Exchange::start(options, get(ServicePeers::product("/muet")));
    ASSERT_TRUE(exchange.ok()) << exchange.error();
    ManualStop stop;
    Clock::time_point asked;
    std::thread stopper([&] {
        while (peers.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Taken before stop(), so the measured span runs from the request to stop until head()
        // returns.
        asked = Clock::now();
        stop.stop();
    });
    auto head = exchange.value()->head(&stop);
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_TRUE(std::holds_alternative<https_client::Stopped>(head));
    EXPECT_LT(ended - asked, std::chrono::milliseconds(200));
}

// The Location "merci?n=1" is relative and resolves against /formulaire to /merci?n=1; after the
// 303 the client sends a GET with no body and without Content-Type.
TEST(HttpsClient, DefaultRedirectsTurnAPostIntoAGetAfter303) {
    ServicePeers peers(json::array({
        {{"method", "POST"}, {"path", "/formulaire"}, {"status", 303}, {"headers", {{"Location", "merci?n=1"}}}},
        {{"path", "/merci"}, {"echo", true}},
    }));
    https_client::Request request{"POST", http::parse_url(ServicePeers::product("/formulaire")).value(),
                                  {{"Content-Type", "text/plain"}, {"Authorization", "Bearer x"}}, std::string("corps")};
    auto exchange = https_client::Exchange::start({}, std::move(request));
    ASSERT_TRUE(exchange.ok());
    auto head = exchange.value()->head();
    ASSERT_TRUE(std::holds_alternative<https_client::Head>(head));
    EXPECT_EQ(std::get<https_client::Head>(head).url.href(), ServicePeers::product("/merci?n=1"));
    auto body = exchange.value()->body();
    ASSERT_TRUE(std::holds_alternative<std::string>(body));
    const json echoed = json::parse(std::get<std::string>(body));
    EXPECT_EQ(echoed["method"], "GET");
    EXPECT_EQ(echoed["body_base64"], "");
    // The echo lists headers as name/value pairs, so h[0] is a header name.
    for (const auto& h : echoed["headers"]) EXPECT_NE(h[0], "Content-Type");
}

// With a limit of 1000 bytes, 1000 bytes sent without a length fit. 1001 bytes without a length
// are stopped while reading. An announced length of 1001 is refused too. Both refusals carry the
// same message.
TEST(HttpsClient, BodiesStopAtTheLimitWithOrWithoutALength) {
    ServicePeers peers(json::array({
        {{"path", "/juste"}, {"size", 1000}, {"no_length", true}},
        {{"path", "/trop"}, {"size", 1001}, {"no_length", true}},
        {{"path", "/annonce"}, {"size", 1001}},
    }));
    auto read = [](const std::string& path) {
        https_client::Options options;
        options.body_limit = 1000;
        auto exchange = https_client::Exchange::start(options, get(ServicePeers::product(path)));
        // The head succeeds even for an oversized body; the limit shows only in body().
        EXPECT_TRUE(std::holds_alternative<https_client::Head>(exchange.value()->head()));
        return exchange.value()->body();
    };
    auto fits = read("/juste");
    ASSERT_TRUE(std::holds_alternative<std::string>(fits));
    EXPECT_EQ(std::get<std::string>(fits).size(), 1000u);
    for (const char* path : {"/trop", "/annonce"}) {
        auto over = read(path);
        ASSERT_TRUE(std::holds_alternative<https_client::ClientError>(over)) << path;
        EXPECT_EQ(std::get<https_client::ClientError>(over).kind, https_client::ErrorKind::Body);
        EXPECT_EQ(std::get<https_client::ClientError>(over).message, "réponse trop volumineuse (plus de 1000 octets)");
    }
}
