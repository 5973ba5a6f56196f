/*
 * Tests blocking::run and blocking::run_serialized, which run a piece of work and turn its value,
 * an error Result it returns, or an exception it throws into one Result. A throw becomes an
 * "Opération <name> interrompue" error text. Under run_serialized, works that share a NamedLock
 * must not overlap. A throw under a lock poisons that lock: later calls through it are refused and
 * their work is not run, while other locks and plain run calls keep working.
 */
#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/panic_log.hpp"

using namespace vantrel;


TEST(Blocking, ReturnsTheWorkValueAndPassesAnInnerErrorThrough) {
    auto value = blocking::run("spaces_list", [] { return 41 + 1; });
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), 42);

    // The work returns its own Result, so run hands that error back as is rather than wrapping it.
    auto inner = blocking::run("spaces_list", []() -> Result<int> { return err("Registre illisible"); });
    ASSERT_FALSE(inner.ok());
    EXPECT_EQ(inner.error(), "Registre illisible");  // no prefix, never nested
}

TEST(Blocking, AThrowingWorkAnswersTheInterruptedOperationText) {
    auto r = blocking::run("panic_log_take", []() -> int { throw std::runtime_error("index hors limites \"7\""); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Opération panic_log_take interrompue : task ")) << r.error();
    // The message keeps its own quotes escaped inside the quoted text: index hors limites "7"
    // shows as "index hors limites \"7\"".
    EXPECT_TRUE(r.error().ends_with(" panicked with message \"index hors limites \\\"7\\\"\"")) << r.error();

    // A thrown int carries no message, so the text stops at " panicked" with no message clause.
    auto silent = blocking::run("panic_log_take", []() -> int { throw 7; });
    ASSERT_FALSE(silent.ok());
    EXPECT_TRUE(silent.error().ends_with(" panicked")) << silent.error();

    // Without a lock, the next call of the same operation works again.
    EXPECT_TRUE(blocking::run("panic_log_take", [] { return 1; }).ok());
}

TEST(Blocking, SerializedWorksUnderOneLockNeverOverlap) {
    static blocking::NamedLock lock{"test::LOCK_OVERLAP"};
    std::atomic<int> inside{0}, max_inside{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            auto r = blocking::run_serialized("spaces_rename", lock, [&] {
                // Counts the works running at once and raises max_inside to that count; on failure
                // compare_exchange_weak reloads seen, so the loop ends once max_inside is at least
                // now.
                int now = ++inside;
                int seen = max_inside.load();
                while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
                // The sleep keeps each work inside long enough that any overlap between the six
                // callers would push the count above one.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --inside;
                return now;
            });
            EXPECT_TRUE(r.ok());
        });
    }
    for (auto& t : callers) t.join();
    // A peak of 1 means no two works ever ran together under the lock.
    EXPECT_EQ(max_inside.load(), 1);
}

TEST(Blocking, APanicUnderALockPoisonsOnlyThatLock) {
    static blocking::NamedLock spaces{"test::SPACES"};
    static blocking::NamedLock ota{"test::OTA"};

    auto crashed = blocking::run_serialized("spaces_create", spaces, []() -> Result<int> {
        throw std::logic_error("invariant brisé");
    });
    ASSERT_FALSE(crashed.ok());
    EXPECT_TRUE(crashed.error().starts_with("Opération spaces_create interrompue : task ")) << crashed.error();
    EXPECT_NE(crashed.error().find("\"invariant brisé\""), std::string::npos);
    // The throw leaves the lock marked poisoned, which the next call through it observes.
    EXPECT_TRUE(spaces.poisoned());

    bool ran = false;
    auto next = blocking::run_serialized("spaces_list", spaces, [&] {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), "Verrou spaces_list interrompu");  // this call's own name
    EXPECT_FALSE(ran);                                          // the work is dropped unrun

    // A different lock is untouched by the poison, and so is a plain run with no lock.
    auto other = blocking::run_serialized("ota_status", ota, [] { return std::string("ok"); });
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.value(), "ok");
    EXPECT_TRUE(blocking::run("imap_fetch_body", [] { return true; }).ok());
}

TEST(Blocking, VoidWorkAnswersUnit) {
    int calls = 0;
    // The work returns nothing, yet the Result is still ok and the work ran exactly once.
    auto r = blocking::run("ota_reset", [&] { ++calls; });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(calls, 1);
}
