// The time budgets of the network services. The test variants may shorten them
// (test_peers::budget) so that tests never wait for the real ones.
#pragma once

#include <chrono>
#include <string_view>

#include "config/test_peers.hpp"

namespace vantrel::vantrel_http {

inline std::chrono::milliseconds budget(std::string_view name, std::chrono::milliseconds real) {
    return test_peers::budget(name).value_or(real);
}

}  // namespace vantrel::vantrel_http
