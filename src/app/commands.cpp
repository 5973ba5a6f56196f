#include "app/commands.hpp"

#include "app/thread_pool.hpp"
#include "util/text.hpp"

namespace vantrel::commands {

namespace {
constexpr size_t kShortestName = 8;
constexpr size_t kLongestName = 33;
}  // namespace

std::string_view json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

const Json* CommandCall::find(std::string_view key) const {
    const Json& args = invocation_.args;
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

std::string CommandCall::error_text(std::string_view key, std::string_view reason) const {
    return text::fill("invalid args `{}` for command `{}`: {}", {key, command_.name, reason});
}

std::string CommandCall::mismatch(std::string_view key, const Json& value, std::string_view expected) const {
    std::string shown;
    if (value.is_string()) shown = " " + text::quoted_literal(value.get<std::string>());
    else if (value.is_primitive()) shown = " `" + value.dump() + "`";
    return error_text(key, text::fill("invalid type: {}{}, expected {}", {json_kind(value), shown, expected}));
}

Result<Json> execute(const Command& command, const bridge::Invocation& invocation) {
    CommandCall call(command, invocation);
    try {
        return command.run(call);
    } catch (const ArgumentError& e) {
        return err(e.text);
    }
}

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
    runtime::spawn([command, invocation = std::move(invocation), reply = std::move(reply)] {
        reply(execute(*command, invocation));
    });
    return true;
}

void install() {
    static const Dispatcher dispatcher(table());
    bridge::set_dispatcher([](bridge::Invocation& inv, bridge::Reply& reply) { return dispatcher.dispatch(inv, reply); });
}

}  // namespace vantrel::commands
