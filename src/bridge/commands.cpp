/*
 * Builds the command dispatcher from the table and runs the rows. Dispatcher groups rows by name
 * length, and find compares exact names within one group. dispatch runs Immediate rows on the
 * calling thread and Async rows in a runtime task; both go through execute, which turns
 * ArgumentError and json_record::ShapeError into an error result. CommandCall::find refuses a key
 * listed as duplicated before it looks the argument up. install builds one dispatcher over table()
 * and registers it with the bridge.
 */
#include "bridge/commands.hpp"

#include <algorithm>

#include "bridge/arguments.hpp"
#include "runtime/thread_pool.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace vantrel::commands {

namespace {
// Only names of 8 to 33 characters can be dispatched, and by_length_ has 34 slots so that index 33
// is valid. Rows with names outside this range are dropped silently.
constexpr size_t kShortestName = 8;
constexpr size_t kLongestName = 33;
}  // namespace

std::string_view json_kind(const Json& v) { return json_record::kind_name(v); }

const Json* CommandCall::find(std::string_view key) const {
    // The duplicate check comes first, so a duplicated key fails even when its value is present
    // and well typed.
    if (auto d = invocation_.duplicate_fields.find(std::string(key)); d != invocation_.duplicate_fields.end())
        throw ArgumentError{error_text(key, "duplicate field `" + d->second + "`")};
    return bridge::present_argument(invocation_.args, key);
}

std::string CommandCall::error_text(std::string_view key, std::string_view reason) const {
    return bridge::argument_error(command_.name, key, reason);
}

std::string mismatch_reason(const Json& value, std::string_view expected) {
    return json_record::invalid_type(value, expected);
}

std::string CommandCall::mismatch(std::string_view key, const Json& value, std::string_view expected) const {
    return error_text(key, mismatch_reason(value, expected));
}

// In object form, extra members are ignored. A member that is present but null still fails as "not
// a string", unlike in present_argument. In array form, 3 elements for 2 fields gives "invalid
// length 3, expected struct X with 2 elements".
std::vector<std::string> read_text_record(const Json& j, std::string_view record_name,
                                          std::initializer_list<const char*> fields) {
    std::vector<std::string> out;
    const std::string expected_struct = text::fill("struct {}", {record_name});
    auto text_of = [](const Json& v) {
        if (!v.is_string()) throw ArgumentError{mismatch_reason(v, "a string")};
        return v.get<std::string>();
    };
    if (j.is_object()) {
        for (const char* f : fields) {
            auto it = j.find(f);
            if (it == j.end()) throw ArgumentError{text::fill("missing field `{}`", {f})};
            out.push_back(text_of(*it));
        }
        return out;
    }
    if (j.is_array()) {
        if (j.size() != fields.size())
            throw ArgumentError{text::fill("invalid length {}, expected {} with {} elements",
                                           {std::to_string(j.size()), expected_struct, std::to_string(fields.size())})};
        for (const auto& v : j) out.push_back(text_of(v));
        return out;
    }
    throw ArgumentError{mismatch_reason(j, expected_struct)};
}

// Exceptions other than these two are not caught here and reach the caller.
Result<Json> execute(const Command& command, const bridge::Invocation& invocation) {
    CommandCall call(command, invocation);
    try {
        return command.run(call);
    } catch (const ArgumentError& e) {
        return err(e.text);
    } catch (const json_record::ShapeError& e) {
        return err(e.text);
    }
}

// The dispatcher keeps pointers into `rows`, so the table must outlive it.
Dispatcher::Dispatcher(std::span<const Command> rows) {
    for (const auto& row : rows)
        if (row.name.size() >= kShortestName && row.name.size() <= kLongestName)
            by_length_[row.name.size()].push_back(&row);
}

const Command* Dispatcher::find(std::string_view name) const {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const Command* c : by_length_[name.size()])
        if (c->name == name) return c;
    return nullptr;
}

bool Dispatcher::dispatch(bridge::Invocation& invocation, bridge::Reply& reply) const {
    const Command* command = find(invocation.command);
    if (!command) return false;
    if (command->mode == Mode::Immediate) {
        reply(execute(*command, invocation));
        return true;
    }
    // The invocation and the reply are moved into the task, which leaves the caller's objects
    // emptied. The function returns true before the command has run.
    runtime::spawn([command, invocation = std::move(invocation), reply = std::move(reply)] {
        reply(execute(*command, invocation));
    });
    return true;
}

void install() {
    // A function-local static, so the dispatcher is built once, on the first install. Later calls
    // register the same instance again.
    static const Dispatcher dispatcher(table());
    bridge::set_dispatcher([](bridge::Invocation& inv, bridge::Reply& reply) { return dispatcher.dispatch(inv, reply); });
}

}  // namespace vantrel::commands
