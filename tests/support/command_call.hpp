// Calls a command of the program's table in this process, as a web view would (through the
// router and the dispatcher), and reads its answer.
#pragma once

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"

namespace vantrel::test_support {

inline Result<nlohmann::json> invoke_command(const std::string& name, nlohmann::json args,
                                             const std::string& window = "main") {
    commands::install();
    std::promise<Result<nlohmann::json>> answer;
    auto done = answer.get_future();
    bridge::invoke(bridge::Invocation{name, std::move(args), {window, true}},
                   [&](Result<nlohmann::json> r) { answer.set_value(std::move(r)); });
    return done.get();
}

// The answer's value, with the key order of an answer written as JSON text.
inline nlohmann::ordered_json answer_value(const Result<nlohmann::json>& r) {
    if (auto text = bridge::json_text_of(r.value())) return nlohmann::ordered_json::parse(*text);
    return nlohmann::ordered_json::parse(r.value().dump());
}

}  // namespace vantrel::test_support
