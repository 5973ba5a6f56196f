// The statements of a "steps" request read straight from its JSON text into bound values,
// without building a JSON tree first: a batch of a held transaction can carry hundreds of
// rows of several kilobytes each.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql_channel/wrapper.hpp"

namespace vantrel::sql_channel {

struct StepsRequest {
    uint64_t transaction = 0;
    std::optional<uint64_t> seq;
    std::vector<TransactionStep> steps;
};

// `text` when it is exactly one request of the plain shape
//   {"id"?: n, "cmd": "steps", "transaction": n, "seq"?: n,
//    "statements": [{"query": "…", "values": [null | true | false | number | "…", …], "skippable"?: b}, …]}
// each member at most once, in any order. Nothing for any other text, even a valid one (a list
// or an object among the values, a member of another name, a member given twice): the request
// is then read as any other, with the same answer and the same error texts.
std::optional<StepsRequest> read_steps_request(std::string_view text);

}  // namespace vantrel::sql_channel
