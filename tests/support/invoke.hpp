// A command through the real router, as the page of window "main" sends it, waited for.
#pragma once

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/router.hpp"

namespace vantrel::test_support {

inline Result<nlohmann::json> invoke(const std::string& name, nlohmann::json args) {
    std::promise<Result<nlohmann::json>> answer;
    auto done = answer.get_future();
    bridge::invoke(bridge::Invocation{name, std::move(args), {"main", true}},
                   [&](Result<nlohmann::json> r) { answer.set_value(std::move(r)); });
    return done.get();
}

}  // namespace vantrel::test_support
