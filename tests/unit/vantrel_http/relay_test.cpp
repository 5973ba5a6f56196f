// The HTTPS relay against the HTTPS test server, through the real command rows: what is
// refused before any connection, the operation-context check, redirects, the response's shape,
// progress events, time-outs and cancellation, the header and body rules, and the roll-call
// acknowledgement permit.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "register/appel_import/ack_permits.hpp"
#include "support/command_call.hpp"
#include "support/service_peers.hpp"
#include "util/text.hpp"
#include "vantrel_http/control.hpp"
#include "vantrel_http/relay.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace control = vantrel_http::control;

namespace {

constexpr const char* kProgressId = "0123abcd-4567-89ef-ABCD-0123456789ab";

json merged(json base, const json& patch) {
    base.update(patch);
    return base;
}

json get(const std::string& url, json headers = json::array()) {
    return {{"url", url}, {"method", "GET"}, {"headers", std::move(headers)}};
}

json post(const std::string& url, const std::string& body, json headers = json::array()) {
    return {{"url", url}, {"method", "POST"}, {"headers", std::move(headers)}, {"bodyBase64", text::base64_encode(body)}};
}

Result<json> relay(json args, const std::string& window = "main") {
    return invoke_command("vantrel_http_relay", std::move(args), window);
}

std::string reserve(const std::string& window = "main") {
    auto r = invoke_command("vantrel_http_reserve", json::object(), window);
    return answer_value(r).at("id");
}

nlohmann::ordered_json cancel(const std::string& id, const std::string& window = "main") {
    return answer_value(invoke_command("vantrel_http_cancel", {{"operationId", id}}, window));
}

// The context that the interface builds for `url` under the reserved `id`.
json context_for(const std::string& id, const std::string& path, const std::string& target) {
    return {{"intentId", "i-1"}, {"schoolId", nullptr}, {"accountId", nullptr}, {"objectId", path},
            {"generation", "g-1"}, {"ownerId", id},     {"step", "http.exchange"}, {"targetId", target}};
}

// "VANTREL_HTTP_ERROR|phase|kind|status|elapsed|2.0.0" → its fields; empty when it is not one.
std::vector<std::string> error_line(const std::string& text) {
    static const std::regex shape(R"(^VANTREL_HTTP_ERROR\|(request|body)\|(\w+)\|(\d+)\|(\d{1,8})\|2\.0\.0$)");
    std::smatch m;
    if (!std::regex_match(text, m, shape)) return {};
    return {m[1], m[2], m[3], m[4]};
}

std::string body_of(const nlohmann::ordered_json& response) {
    return text::base64_decode(response.at("bodyBase64").get<std::string>()).value();
}

}  // namespace

TEST(Relay, RefusalsComeBeforeAnyConnection) {
    ServicePeers peers(json::array({{{"path", "/x"}, {"body", "ok"}}}));
    const std::string host = product_host();
    const std::string id = reserve();
    struct Case {
        json args;
        std::string expected;
    } cases[] = {
        {get("http://" + host + "/x"), "schéma non autorisé (https requis)"},
        {get("https://" + host + ":8443/x"), "hôte non autorisé: " + host},
        {get("https://directrice@" + host + "/x"), "hôte non autorisé: " + host},
        {get("https://:secret@" + host + "/x"), "hôte non autorisé: " + host},
        {get("https://ecole." + host + "/x"), "hôte non autorisé: ecole." + host},
        {get("https://" + host + ".exemple.fr/x"), "hôte non autorisé: " + host + ".exemple.fr"},
        {get("https://x" + host + "/x"), "hôte non autorisé: x" + host},
        {get("https://" + host + "./x"), "hôte non autorisé: " + host + "."},
        {get("https://autre.exemple.fr/x"), "hôte non autorisé: autre.exemple.fr"},
        {get("mailto:direction@ecole.fr"), "schéma non autorisé (https requis)"},
        {get("/x"), "URL invalide: URL relative sans base"},
        {get("https://" + host + ":99999/x"), "URL invalide: numéro de port invalide"},
        {{{"url", ServicePeers::product("/x")}, {"method", "HEAD"}, {"headers", json::array()}},
         "méthode non autorisée: HEAD"},
        {{{"url", ServicePeers::product("/x")}, {"method", "put"}, {"headers", json::array()}},
         "méthode non autorisée: PUT"},
        {merged(get(ServicePeers::product("/x")), {{"operationId", id}}), control::kOperationUnknown},
        {merged(get(ServicePeers::product("/x")), {{"operationContext", context_for(id, "/x", ServicePeers::product("/x"))}}),
         control::kOperationUnknown},
        {merged(get(ServicePeers::product("/x")), {{"bodyBase64", "abc"}}),
         "corps illisible: longueur invalide (3 caractères)"},
        {merged(get(ServicePeers::product("/x")), {{"bodyBase64", "QR=="}}),
         "corps illisible: bits de remplissage non nuls à la position 1"},
        {merged(get(ServicePeers::product("/x")), {{"bodyBase64", "QQ=*"}}),
         "corps illisible: caractère invalide à la position 2"},
        // An acknowledgement goes only as an exact "POST" with a reserved id and a body.
        {merged(post(ServicePeers::product("/x"), "{}"), {{"method", "post"}, {"appelAckPermit", "ab"}}),
         appel_import::kAckUnconfirmed},
        {merged(post(ServicePeers::product("/x"), "{}"), {{"appelAckPermit", "ab"}}), appel_import::kAckUnconfirmed},
        {merged(get(ServicePeers::product("/x")), {{"appelAckPermit", "ab"}}), appel_import::kAckUnconfirmed},
    };
    for (const auto& c : cases) {
        auto r = relay(c.args);
        ASSERT_FALSE(r.ok()) << c.args;
        EXPECT_EQ(r.error(), c.expected) << c.args;
    }
    EXPECT_TRUE(peers.requests().empty()) << peers.requests().size() << " requêtes reçues";

    // The explicit default port and a lower-case method pass; so does a POST without a permit.
    auto ok = relay(merged(get("https://" + host + ":443/x"), {{"method", "get"}}));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(answer_value(ok)["status"], 200);
    peers.set_routes(json::array({{{"method", "POST"}, {"path", "/x"}, {"body", "reçu"}}}));
    auto lower_post = relay(merged(post(ServicePeers::product("/x"), "{}"), {{"method", "post"}}));
    ASSERT_TRUE(lower_post.ok()) << lower_post.error();
    EXPECT_EQ(body_of(answer_value(lower_post)), "reçu");
}

TEST(Relay, ArgumentsAreReadByTheCommandLayer) {
    struct Case {
        json args;
        std::string expected;
    } cases[] = {
        {{{"method", "GET"}, {"headers", json::array()}},
         "invalid args `url` for command `vantrel_http_relay`: missing field `url`"},
        {{{"url", "https://x"}, {"method", "GET"}, {"headers", {{"a", "b"}}}},
         "invalid args `headers` for command `vantrel_http_relay`: invalid type: map, expected a sequence"},
        {{{"url", "https://x"}, {"method", "GET"}, {"headers", json::array({json::array({"a", "b", "c"})})}},
         "invalid args `headers` for command `vantrel_http_relay`: invalid length 3, expected a tuple of size 2"},
        {{{"url", "https://x"}, {"method", "GET"}, {"headers", json::array({json::array({"a", 1})})}},
         "invalid args `headers` for command `vantrel_http_relay`: invalid type: integer `1`, expected a string"},
        {{{"url", "https://x"}, {"method", "GET"}, {"headers", json::array()}, {"operationContext", {{"step", "x"}}}},
         "invalid args `operationContext` for command `vantrel_http_relay`: missing field `intentId`"},
    };
    for (const auto& c : cases) {
        auto r = relay(c.args);
        ASSERT_FALSE(r.ok()) << c.args;
        EXPECT_EQ(r.error(), c.expected);
    }
}

TEST(Relay, TheOperationContextMustNameTheExchange) {
    ServicePeers peers(json::array({{{"path", "/dept-forms/catalog.json"}, {"body", "[]"}}}));
    const std::string url = ServicePeers::product("/dept-forms/../dept-forms/catalog.json?v=1");
    const std::string path = "/dept-forms/catalog.json";
    const std::string target = ServicePeers::product(path);
    const std::string id = reserve();
    auto with = [&](json context) { return merged(get(url), {{"operationId", id}, {"operationContext", context}}); };
    const json good = context_for(id, path, target);
    const json refused[] = {
        merged(good, {{"step", "smtp.send"}}),
        merged(good, {{"ownerId", "autre"}}),
        merged(good, {{"objectId", "/dept-forms/../dept-forms/catalog.json"}}),
        merged(good, {{"objectId", "/dept-forms/catalog.json?v=1"}}),
        merged(good, {{"targetId", target + "?v=1"}}),
        merged(good, {{"targetId", nullptr}}),
        merged(good, {{"targetId", ServicePeers::product(":443" + path)}}),
        merged(good, {{"generation", ""}}),  // not a valid context: it cannot settle
    };
    for (const auto& context : refused) {
        auto r = relay(with(context));
        ASSERT_FALSE(r.ok()) << context;
        EXPECT_EQ(r.error(), control::kOperationUnknown) << context;
    }
    EXPECT_TRUE(peers.requests().empty());
    auto r = relay(with(good));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(body_of(answer_value(r)), "[]");
    // An id serves one exchange only, and another view cannot use one.
    EXPECT_EQ(relay(with(good)).error(), control::kOperationUnknown);
    const std::string other = reserve();
    vantrel_http::RelayRequest elsewhere{url, "GET", {}, {}, {}, other, {}, {}};
    elsewhere.operation_context = operation_contract::OperationContext::from_json_value(context_for(other, path, target)).value();
    EXPECT_EQ(vantrel_http::relay("autre-fenetre", elsewhere).error(), control::kOperationUnknown);
    EXPECT_EQ(peers.requests().size(), 1u);
}

TEST(Relay, GetFollowsTwoRedirectsOnTheAllowedHostsAndPostNone) {
    ServicePeers peers(json::array({
        {{"path", "/un"}, {"redirect", ServicePeers::update("/deux")}},
        {{"path", "/deux"}, {"redirect", "/trois"}, {"status", 307}},
        {{"path", "/trois"}, {"redirect", "fin"}},
        {{"path", "/fin"}, {"body", "arrivé"}},
        {{"path", "/ailleurs"}, {"redirect", "https://autre.exemple.fr/fin"}},
        {{"path", "/clair"}, {"redirect", "http://" + product_host() + "/fin"}},
        {{"method", "POST"}, {"path", "/envoi"}, {"status", 302}, {"headers", {{"Location", "/fin"}}}},
    }));
    auto two = relay(get(ServicePeers::update("/deux")));
    ASSERT_TRUE(two.ok()) << two.error();
    EXPECT_EQ(body_of(answer_value(two)), "arrivé");

    for (const char* path : {"/un", "/ailleurs", "/clair"}) {
        auto r = relay(get(ServicePeers::product(path)));
        ASSERT_FALSE(r.ok()) << path;
        const auto fields = error_line(r.error());
        ASSERT_EQ(fields.size(), 4u) << r.error();
        EXPECT_EQ(fields[0], "request") << path;
        EXPECT_EQ(fields[1], "redirect") << path;
        EXPECT_EQ(fields[2], "0") << path;
    }
    const size_t before = peers.requests().size();
    auto posted = relay(post(ServicePeers::product("/envoi"), "{\"a\":1}"));
    ASSERT_TRUE(posted.ok()) << posted.error();
    const auto response = answer_value(posted);
    EXPECT_EQ(response["status"], 302);
    EXPECT_EQ(response["statusText"], "Found");
    EXPECT_NE(std::find(response["headers"].begin(), response["headers"].end(), nlohmann::ordered_json({"location", "/fin"})),
              response["headers"].end())
        << response["headers"];
    EXPECT_EQ(peers.requests().size(), before + 1);
}

TEST(Relay, ResponsesKeepStatusHeadersAndBytes) {
    const std::string bytes("\x00\xff\x10 binaire", 11);
    ServicePeers peers(json::array({
        {{"path", "/vide"}, {"status", 204}},
        {{"path", "/rare"}, {"status", 299}, {"body", "x"}},
        {{"path", "/absent"}, {"status", 404}, {"body", "introuvable"}},
        {{"path", "/octets"},
         {"body_base64", text::base64_encode(bytes)},
         {"headers", json::array({json::array({"Content-Encoding", "identity"}), json::array({"X-Double", "1"}),
                                  json::array({"X-Double", "2"}), json::array({"X-Accent", "é"}),
                                  json::array({"X-Tab", "a\tb"})})}},
    }));
    auto empty = relay(get(ServicePeers::product("/vide")));
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(answer_value(empty)["bodyBase64"], "");
    EXPECT_EQ(answer_value(empty)["statusText"], "No Content");
    EXPECT_EQ(answer_value(relay(get(ServicePeers::product("/rare"))))["statusText"], "");
    auto missing = answer_value(relay(get(ServicePeers::product("/absent"))));
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["statusText"], "Not Found");
    EXPECT_EQ(body_of(missing), "introuvable");

    auto r = relay(get(ServicePeers::product("/octets")));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto response = answer_value(r);
    std::vector<std::string> keys;
    for (auto it = response.begin(); it != response.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "statusText", "headers", "bodyBase64"}));
    EXPECT_EQ(body_of(response), bytes);
    std::vector<std::string> names;
    for (const auto& h : response["headers"]) names.push_back(h[0]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "x-double"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "x-tab"), 1);
    for (const char* dropped : {"content-length", "content-encoding", "x-accent"})
        EXPECT_EQ(std::count(names.begin(), names.end(), dropped), 0) << dropped;
}

TEST(Relay, ProgressOnlyUnderAWellFormedId) {
    ServicePeers peers(json::array({{{"path", "/p"}, {"body", "ok"}}}));
    EventLog events;
    auto r = relay(merged(get(ServicePeers::product("/p")), {{"progressId", kProgressId}}));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto seen = events.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (json{{"event", "vantrel-http-progress"}, {"payload", {{"id", kProgressId}, {"phase", "request"}, {"status", 0}}}}));
    EXPECT_EQ(seen[1], (json{{"event", "vantrel-http-progress"}, {"payload", {{"id", kProgressId}, {"phase", "body"}, {"status", 200}}}}));

    const std::string id36(kProgressId);
    for (const std::string& bad : {id36.substr(1), id36 + "0", "g" + id36.substr(1)}) {
        auto quiet = relay(merged(get(ServicePeers::product("/p")), {{"progressId", bad}}));
        ASSERT_TRUE(quiet.ok()) << quiet.error();
        EXPECT_TRUE(events.take().empty()) << bad;
    }
}

TEST(Relay, AStalledBodyTimesOutAndACancelStopsIt) {
    ServicePeers peers(json::array({{{"path", "/lent"}, {"body", std::string(2000, 'x')}, {"stall_ms", 8000}}}));
    // The whole budget (1.5 s here, 30 s in use) covers the body too.
    const auto started = Clock::now();
    auto timed_out = relay(get(ServicePeers::product("/lent")));
    ASSERT_FALSE(timed_out.ok());
    const auto fields = error_line(timed_out.error());
    ASSERT_EQ(fields.size(), 4u) << timed_out.error();
    EXPECT_EQ(fields[0], "body");
    EXPECT_EQ(fields[1], "timeout");
    EXPECT_EQ(fields[2], "200");
    EXPECT_GE(std::stoi(fields[3]), 1450);
    EXPECT_LE(std::stoi(fields[3]), 2500);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));

    // A cancel while the body stalls: the exchange ends at once, whatever the network does.
    peers.home.env().set("VANTREL_TEST_BUDGETS", "relay=6000");
    EventLog events;
    const std::string id = reserve();
    const json args = merged(get(ServicePeers::product("/lent")), 
        {{"operationId", id}, {"operationContext", context_for(id, "/lent", ServicePeers::product("/lent"))},
         {"progressId", kProgressId}});
    std::promise<std::pair<Result<json>, Clock::time_point>> done;
    auto finished = done.get_future();
    std::thread exchange([&] {
        auto r = relay(args);
        done.set_value({std::move(r), Clock::now()});
    });
    const auto until = Clock::now() + std::chrono::seconds(5);
    bool body_started = false;
    while (!body_started && Clock::now() < until) {
        for (const auto& e : events.take()) body_started = body_started || e["payload"]["phase"] == "body";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(body_started);
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        exchange.join();
        FAIL() << "fini avant l'annulation : " << finished.get().first.error();
    }
    const auto asked = Clock::now();
    // (A second cancel may already find the exchange ended: the registry test holds a lease
    // to see it answered alike.)
    EXPECT_EQ(cancel(id), (nlohmann::ordered_json{{"execution", "stop_requested"}, {"effect", "unknown"}}));
    auto [answer, ended] = finished.get();
    exchange.join();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "VANTREL_HTTP_STOPPED|unknown");
    EXPECT_LT(ended - asked, std::chrono::milliseconds(200));
    EXPECT_EQ(cancel(id), (nlohmann::ordered_json{{"execution", "unknown"}, {"effect", "unknown"}}));
}

TEST(Relay, ASilentServerTimesOutBeforeTheHead) {
    ServicePeers peers(json::array({{{"path", "/muet"}, {"delay_ms", 6000}}}));
    auto r = relay(get(ServicePeers::product("/muet")));
    const auto fields = error_line(r.error());
    ASSERT_EQ(fields.size(), 4u) << r.error();
    EXPECT_EQ((std::vector<std::string>{fields[0], fields[1], fields[2]}),
              (std::vector<std::string>{"request", "timeout", "0"}));
}

TEST(Relay, RelaysWithoutIdOccupyTheRegistryWhileTheyRun) {
    ServicePeers peers(json::array({{{"path", "/attente"}, {"delay_ms", 4000}}}), "relay=8000,reservation=1500");
    {
        auto shared = control::registry();  // what earlier tests of this process left
        std::lock_guard guard(shared->mutex);
        shared->registry.entries.clear();
    }
    std::vector<std::thread> running;
    std::atomic<int> finished{0};
    for (int i = 0; i < 32; ++i)
        running.emplace_back([&] {
            (void)relay(get(ServicePeers::product("/attente")));
            ++finished;
        });
    // Once all 32 are at the server, neither a reservation nor a 33rd relay gets an entry.
    const auto until = Clock::now() + std::chrono::seconds(4);
    while (peers.requests().size() < 32 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(peers.requests().size(), 32u);
    auto refused = invoke_command("vantrel_http_reserve", json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), control::kReservationRefused);
    EXPECT_EQ(relay(get(ServicePeers::product("/attente"))).error(), control::kReservationRefused);
    EXPECT_LT(finished.load(), 32);
    for (auto& t : running) t.join();
    // Their entries went with them.
    EXPECT_TRUE(invoke_command("vantrel_http_reserve", json::object()).ok());
}

TEST(Relay, HeadersThatCouldChangeTheMessageAreNeverSent) {
    ServicePeers peers(json::array({{{"path", "/echo"}, {"echo", true}}, {{"method", "POST"}, {"path", "/echo"}, {"echo", true}}}));
    const json refused[] = {
        json::array({json::array({"X-Note", "a\r\nX-Injected: 1"})}),
        json::array({json::array({"X-Note", "a\nb"})}),
        json::array({json::array({"X-Note", std::string("a\0b", 3)})}),
        json::array({json::array({"X Note", "a"})}),
        json::array({json::array({"", "a"})}),
        json::array({json::array({"Host", "autre.exemple.fr"})}),
        json::array({json::array({"transfer-encoding", "chunked"})}),
        json::array({json::array({"Content-Length", "0"})}),
        json::array({json::array({"Connection", "close"})}),
        json::array({json::array({"Upgrade", "h2c"})}),
        json::array({json::array({"TE", "trailers"})}),
    };
    for (const auto& headers : refused) {
        auto r = relay(post(ServicePeers::product("/echo"), "{}", headers));
        ASSERT_FALSE(r.ok()) << headers;
        const auto fields = error_line(r.error());
        ASSERT_EQ(fields.size(), 4u) << r.error();
        EXPECT_EQ(fields[0], "request");
        EXPECT_EQ(fields[1], "transport");
    }
    EXPECT_TRUE(peers.requests().empty());

    // Everything else goes as given, in order; no content coding is asked for.
    auto r = relay(post(ServicePeers::product("/echo"), "corps",
                        json::array({json::array({"Accept-Encoding", "gzip, br"}), json::array({"X-B", "2"}),
                                     json::array({"X-A", "1"}), json::array({"User-Agent", "Appel/1"})})));
    ASSERT_TRUE(r.ok()) << r.error();
    const json echoed = json::parse(body_of(answer_value(r)));
    std::vector<std::string> names;
    for (const auto& h : echoed["headers"]) names.push_back(text::to_lower_ascii(h[0].get<std::string>()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "accept-encoding"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "content-type"), 0);  // none added
    EXPECT_LT(std::find(names.begin(), names.end(), "x-b"), std::find(names.begin(), names.end(), "x-a"));
    EXPECT_NE(std::find(echoed["headers"].begin(), echoed["headers"].end(), json::array({"User-Agent", "Appel/1"})),
              echoed["headers"].end());
    EXPECT_EQ(echoed["body_base64"], text::base64_encode("corps"));
    auto plain = json::parse(body_of(answer_value(relay(get(ServicePeers::product("/echo"))))));
    EXPECT_NE(std::find(plain["headers"].begin(), plain["headers"].end(), json::array({"User-Agent", "Vantrel/2.0.0 (relais)"})),
              plain["headers"].end())
        << plain["headers"];
}

TEST(Relay, CompressedOrOversizedAnswersFailInTheBody) {
    ServicePeers peers(json::array({
        {{"path", "/gz"}, {"body", "compressé quand même"}, {"compress", "gzip"}},
        {{"path", "/gros"}, {"size", 65 * 1024 * 1024}},
    }));
    for (const char* path : {"/gz", "/gros"}) {
        auto r = relay(get(ServicePeers::product(path)));
        const auto fields = error_line(r.error());
        ASSERT_EQ(fields.size(), 4u) << r.error();
        EXPECT_EQ((std::vector<std::string>{fields[0], fields[1], fields[2]}),
                  (std::vector<std::string>{"body", "body", "200"}))
            << path;
    }

    // A request body above the same limit is refused before anything is sent.
    vantrel_http::RelayRequest big;
    big.url = ServicePeers::product("/gz");
    big.method = "POST";
    big.body_base64 = text::base64_encode(std::string(64 * 1024 * 1024 + 1, 'a'));
    EXPECT_EQ(vantrel_http::relay("main", big).error(), "corps illisible: corps de plus de 64 Mio");
}

TEST(Relay, AnAcknowledgementConsumesItsPermitAndHoldsThePinDuringTheExchange) {
    ServicePeers peers(json::array({{{"method", "POST"}, {"path", "/appel/ack"}, {"body", "{\"ok\":true}"}}}));
    const std::string url = ServicePeers::product("/appel/ack");
    const std::string body = "{\"deliveries\":[1,2]}";
    std::atomic<int> requests_at_release{-1};
    auto permit_for = [&](const std::string& id, const std::string& permit_body) {
        appel_import::AckPermit permit;
        permit.reservation = id;
        permit.url = url;
        permit.body = permit_body;
        permit.pin = [&]() -> Result<appel_import::AckPin> {
            return appel_import::AckPin([&] { requests_at_release = static_cast<int>(peers.requests().size()); });
        };
        return permit;
    };
    auto ack = [&](const std::string& id, const std::string& key) {
        return relay(merged(post(url, body), 
            {{"operationId", id}, {"operationContext", context_for(id, "/appel/ack", url)}, {"appelAckPermit", key}}));
    };
    const std::string key(64, 'a');
    std::string id = reserve();
    appel_import::testing::register_permit(key, permit_for(id, body));
    auto sent = ack(id, key);
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(requests_at_release.load(), 1);  // released after the exchange, not before
    // Consumed: the same permit does not serve twice.
    id = reserve();
    EXPECT_EQ(ack(id, key).error(), appel_import::kAckUnconfirmed);
    // A permit for another body is refused, and consumed all the same.
    const std::string other(64, 'b');
    id = reserve();
    appel_import::testing::register_permit(other, permit_for(id, "{\"deliveries\":[1]}"));
    EXPECT_EQ(ack(id, other).error(), appel_import::kAckUnconfirmed);
    appel_import::testing::register_permit(other, permit_for(id, body));
    id = reserve();
    EXPECT_EQ(ack(id, other).error(), appel_import::kAckUnconfirmed);  // recorded for the earlier id
    // A pin refused by the import passes its text through.
    const std::string busy(64, 'c');
    id = reserve();
    auto refused_pin = permit_for(id, body);
    refused_pin.pin = [] { return Result<appel_import::AckPin>(Error{"appel_scope_busy"}); };
    appel_import::testing::register_permit(busy, std::move(refused_pin));
    EXPECT_EQ(ack(id, busy).error(), "appel_scope_busy");
    EXPECT_EQ(peers.requests().size(), 1u);
}

TEST(Relay, TheVerificationOfTheServerStaysOn) {
    ServicePeers peers(json::array({{{"path", "/x"}, {"body", "ok"}}}));
    peers.home.env().unset("VANTREL_TEST_CA");
    auto r = relay(get(ServicePeers::product("/x")));
    const auto fields = error_line(r.error());
    ASSERT_EQ(fields.size(), 4u) << r.error();
    EXPECT_EQ(fields[1], "connect");
    EXPECT_TRUE(peers.requests().empty());
}

TEST(Relay, GoesThroughTheProxyOfTheEnvironment) {
    ServicePeers peers(json::array({{{"path", "/x"}, {"body", "par le proxy"}}}));
    TinyProxy proxy(peers.home.home() / "proxy");
    peers.home.env().set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto r = relay(get(ServicePeers::product("/x")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(body_of(answer_value(r)), "par le proxy");
    EXPECT_NE(read_file(proxy.log()).find("CONNECT"), std::string::npos) << read_file(proxy.log());
}
