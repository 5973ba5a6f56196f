// Compiled twice, like test_peers.cpp: with VANTREL_TEST_PEERS for the test variants, without
// it for the release programs, where no environment variable is read.
#include "config/fault_point.hpp"

#ifdef VANTREL_TEST_PEERS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#endif

namespace vantrel::fault_point {

#ifdef VANTREL_TEST_PEERS

namespace {

struct Target {
    std::string step;
    long arrival = 1;
};

// "step" or "step:N" with N ≥ 1; anything else names no target.
std::optional<Target> target_from_environment() {
    const char* value = std::getenv("VANTREL_TEST_FAULT_POINT");
    if (!value || !*value) return std::nullopt;
    std::string text(value);
    Target target;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        target.step = text;
        return target;
    }
    const std::string count = text.substr(colon + 1);
    char* end = nullptr;
    target.arrival = std::strtol(count.c_str(), &end, 10);
    if (count.empty() || *end || target.arrival < 1) return std::nullopt;
    target.step = text.substr(0, colon);
    return target;
}

}  // namespace

void reached(std::string_view step) {
    static const std::optional<Target> target = target_from_environment();
    static std::atomic<long> arrivals{0};
    if (!target || target->step != step) return;
    if (arrivals.fetch_add(1) + 1 == target->arrival) ::kill(::getpid(), SIGKILL);
}

#else

void reached(std::string_view) {}

#endif

}  // namespace vantrel::fault_point
