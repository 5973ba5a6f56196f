// The relay's operation registry: ids, capacity and expiry, claims, and what a cancellation
// reports in each state.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/command_call.hpp"
#include "support/temp_home.hpp"
#include "vantrel_http/control.hpp"

using namespace vantrel;
using namespace vantrel::vantrel_http;
using test_support::answer_value;
using test_support::invoke_command;
using nlohmann::json;

namespace {

std::string reserved(const std::string& owner = "main") {
    auto r = control::reserve(owner);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value().id : "";
}

// Forgets what earlier tests of this process left in the registry.
void empty_registry() {
    auto shared = control::registry();
    std::lock_guard guard(shared->mutex);
    shared->registry.entries.clear();
}

std::pair<std::string, std::string> report(const control::CancelReport& r) { return {r.execution, r.effect}; }

}  // namespace

TEST(RelayRegistry, IdsAreRandomThenACounterAndAnswersKeepTheirKeyOrder) {
    auto first = invoke_command("vantrel_http_reserve", json::object());
    auto second = invoke_command("vantrel_http_reserve", json::object());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(bridge::json_text_of(first.value())->substr(0, 20), R"({"protocol":1,"id":")");
    const std::string a = answer_value(first)["id"], b = answer_value(second)["id"];
    const std::regex shape("^[0-9a-f]{64}$");
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_TRUE(std::regex_match(b, shape)) << b;
    EXPECT_NE(a.substr(0, 48), b.substr(0, 48));
    EXPECT_EQ(std::stoull(b.substr(48), nullptr, 16), std::stoull(a.substr(48), nullptr, 16) + 1);
    auto cancelled = invoke_command("vantrel_http_cancel", {{"operationId", a}});
    EXPECT_EQ(*bridge::json_text_of(cancelled.value()), R"({"execution":"stopped","effect":"not_attempted"})");
    // Any text is answered, even a malformed id.
    EXPECT_EQ(answer_value(invoke_command("vantrel_http_cancel", {{"operationId", "pas un id"}})),
              (nlohmann::ordered_json{{"execution", "unknown"}, {"effect", "unknown"}}));
}

TEST(RelayRegistry, TheThirtyThirdReservationWaitsForTheOldOnesToExpire) {
    test_support::ScopedEnv env;
    env.set("VANTREL_TEST_BUDGETS", "reservation=800");
    empty_registry();
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(reserved());
    auto refused = control::reserve("main");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "VANTREL_HTTP_RESERVATION_REFUSED");
    // An expired id can no longer be claimed, and its place is free again.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(control::RequestLease::start("main", ids[0]).error(), control::kOperationUnknown);
    EXPECT_TRUE(control::reserve("main").ok());
}

TEST(RelayRegistry, ClaimsAndCancellationsInEachState) {
    // Reserved by another view: neither claimed nor cancelled from here, and left in place.
    const std::string theirs = reserved("autre");
    EXPECT_EQ(report(control::cancel("main", theirs)), std::make_pair(std::string("unknown"), std::string("unknown")));
    EXPECT_EQ(control::RequestLease::start("main", theirs).error(), control::kOperationUnknown);
    EXPECT_TRUE(control::RequestLease::start("autre", theirs).ok());

    // Cancelled before it is claimed: stopped, not attempted; the claim is refused.
    const std::string early = reserved();
    EXPECT_EQ(report(control::cancel("main", early)), std::make_pair(std::string("stopped"), std::string("not_attempted")));
    EXPECT_EQ(control::RequestLease::start("main", early).error(), control::kOperationUnknown);
    EXPECT_EQ(report(control::cancel("main", early)), std::make_pair(std::string("unknown"), std::string("unknown")));

    // Claimed: a second claim is refused; cancelling asks for a stop (twice alike); once the
    // exchange has ended the id is gone.
    const std::string id = reserved();
    {
        auto lease = control::RequestLease::start("main", id);
        ASSERT_TRUE(lease.ok());
        EXPECT_EQ(control::RequestLease::start("main", id).error(), control::kOperationUnknown);
        EXPECT_FALSE(lease.value().stop().stop_requested());
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(report(control::cancel("main", id)), std::make_pair(std::string("stop_requested"), std::string("unknown")));
        EXPECT_TRUE(lease.value().stop().stop_requested());
    }
    EXPECT_EQ(report(control::cancel("main", id)), std::make_pair(std::string("unknown"), std::string("unknown")));
    EXPECT_EQ(control::RequestLease::start("main", id).error(), control::kOperationUnknown);

    // Without an id a fresh one is reserved and claimed at once, and removed at the end.
    std::string fresh;
    {
        auto lease = control::RequestLease::start("main", std::nullopt);
        ASSERT_TRUE(lease.ok());
        fresh = lease.value().id();
        EXPECT_EQ(report(control::cancel("main", fresh)), std::make_pair(std::string("stop_requested"), std::string("unknown")));
    }
    EXPECT_EQ(report(control::cancel("main", fresh)), std::make_pair(std::string("unknown"), std::string("unknown")));
}

TEST(RelayRegistry, RunningEntriesAreNeverPurged) {
    test_support::ScopedEnv env;
    env.set("VANTREL_TEST_BUDGETS", "reservation=100");
    auto lease = control::RequestLease::start("main", std::nullopt);
    ASSERT_TRUE(lease.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)control::reserve("main");  // purges
    EXPECT_EQ(report(control::cancel("main", lease.value().id())),
              std::make_pair(std::string("stop_requested"), std::string("unknown")));
}
