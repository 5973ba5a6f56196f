/*
 * Finds and runs named commands. Dispatcher files each row of the command table by the length of
 * its name, matches an invocation's name against the rows of that length, and sends the row to
 * execute. Immediate rows run on the calling thread; the other modes run on a task started with
 * runtime::spawn. Either way the result goes back through the bridge's reply. execute wraps the
 * invocation in a CommandCall and turns an ArgumentError thrown while reading arguments into an
 * error result. install builds one static dispatcher over table() and hands the bridge a lambda
 * that calls it.
 */
#include "app/commands.hpp"

#include "app/thread_pool.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace vantrel::commands {

namespace {
// Only names of 8 to 33 characters are indexed or looked up. A row with a shorter or longer name
// is silently unreachable.
constexpr size_t kShortestName = 8;
constexpr size_t kLongestName = 33;
}  // namespace

std::string_view json_kind(const Json& v) { return json_record::kind_name(v); }

// Answers null when args is not a JSON object or lacks the key. The pointer refers into the
// invocation's arguments and is valid only while that invocation lives.
const Json* CommandCall::find(std::string_view key) const {
    const Json& args = invocation_.args;
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

// For key "ids" and command "asset_incidents_ack" with reason R, the text reads "invalid args
// `ids` for command `asset_incidents_ack`: R".
std::string CommandCall::error_text(std::string_view key, std::string_view reason) const {
    return text::fill("invalid args `{}` for command `{}`: {}", {key, command_.name, reason});
}

std::string CommandCall::mismatch(std::string_view key, const Json& value, std::string_view expected) const {
    return error_text(key, json_record::invalid_type(value, expected));
}

// Only ArgumentError is turned into an error result. Any other exception leaves execute and goes
// on to its caller, which is the bridge thread or the spawned task.
Result<Json> execute(const Command& command, const bridge::Invocation& invocation) {
    CommandCall call(command, invocation);
    try {
        return command.run(call);
    } catch (const ArgumentError& e) {
        return err(e.text);
    }
}

// The index keeps pointers into rows, so rows must outlive the dispatcher. table() meets this with
// its static vector.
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

// Answers false, and touches neither invocation nor reply, when no row has the name. For
// non-Immediate rows both are moved into the task, so after a true answer the caller's objects are
// moved-from.
bool Dispatcher::dispatch(bridge::Invocation& invocation, bridge::Reply& reply) const {
    const Command* command = find(invocation.command);
    if (!command) return false;
    if (command->mode == Mode::Immediate) {
        reply(execute(*command, invocation));
        return true;
    }
    runtime::spawn([command, invocation = std::move(invocation), reply = std::move(reply)] {
        reply(execute(*command, invocation));
    });
    return true;
}

void install() {
    // Static, so the dispatcher the installed lambda refers to outlives every call. A second
    // install reuses the same dispatcher and only sets the bridge's dispatcher again.
    static const Dispatcher dispatcher(table());
    bridge::set_dispatcher([](bridge::Invocation& inv, bridge::Reply& reply) { return dispatcher.dispatch(inv, reply); });
}

}  // namespace vantrel::commands
