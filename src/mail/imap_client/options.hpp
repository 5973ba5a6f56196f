// Reading the "opts" record of a mail command: a JSON object with the record's keys (unknown
// keys ignored), or a JSON array of the values in the record's order. Shape and type errors are
// thrown as json_record::ShapeError for the command layer to name the argument.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::imap_client::options {

using Json = nlohmann::json;

struct Field {
    std::string_view key;
    bool required = true;
};

class Record {
public:
    // Optional fields come last: an array may leave them out.
    Record(const Json& j, std::string_view name, std::initializer_list<Field> fields);

    // The value of field `i`, or nothing when an optional field was left out.
    const Json* at(size_t i) const { return values_[i]; }

    std::string text(size_t i) const;
    bool boolean(size_t i) const;
    uint32_t u32(size_t i) const;
    uint64_t u64(size_t i) const;
    // Absent or null: nothing.
    std::optional<uint32_t> nullable_u32(size_t i) const;
    // Absent: nothing; null is a type error.
    std::optional<bool> optional_boolean(size_t i) const;

private:
    std::vector<const Json*> values_;
};

std::string text_of(const Json& v);
bool boolean_of(const Json& v);
uint64_t unsigned_of(const Json& v, uint64_t largest, std::string_view expected);

}  // namespace vantrel::imap_client::options

namespace vantrel::imap_client::options {
// A result record as the command's answer, its keys kept in order.
nlohmann::json answer(const nlohmann::ordered_json& record);
}  // namespace vantrel::imap_client::options

#include "bridge/commands.hpp"

namespace vantrel::imap_client::options {

// The row of a mail command of one argument "opts": reads the record, runs the worker on the
// blocking pool under the command's name and answers its result record.
template <class Options, class R>
commands::Command command(std::string_view name, std::string_view owner, std::string_view result,
                          R (*worker)(const Options&)) {
    return commands::Command{name, owner, commands::Mode::Async, nullptr, {"opts"}, result,
                             [worker](commands::CommandCall& call) -> Result<commands::Json> {
                                 auto opts = call.arg<Options>("opts");
                                 return call.work([&] { return answer(to_json(worker(opts))); });
                             }};
}

}  // namespace vantrel::imap_client::options
