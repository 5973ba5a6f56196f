#include "sql_channel/arguments.hpp"

#include <charconv>
#include <type_traits>
#include <utility>

#include "sql_channel/error.hpp"

namespace vantrel::sql_channel {

namespace {

// `Values` is the array itself or a mutable one, whose texts are then moved.
template <class Values>
std::vector<Argument> arguments_of(Values& values) {
    using Text = std::conditional_t<std::is_const_v<Values>, const std::string&, std::string&>;
    std::vector<Argument> args;
    args.reserve(values.size());
    for (auto& value : values) {
        if (value.is_null()) args.emplace_back(std::monostate{});
        else if (value.is_string()) args.emplace_back(std::move(value.template get_ref<Text>()));
        else if (value.is_number()) args.emplace_back(value.template get<double>());
        else args.emplace_back(value.dump());
    }
    return args;
}

}  // namespace

std::vector<Argument> to_arguments(const nlohmann::ordered_json& values) { return arguments_of(values); }
std::vector<Argument> take_arguments(nlohmann::ordered_json& values) { return arguments_of(values); }

namespace {

// The argument number of a placeholder "$N" or "?N"; nothing when the rest is not a number.
std::optional<size_t> placeholder_number(std::string_view digits) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

Result<Unit> bind_one(db::Statement& statement, int index, const Argument& arg) {
    if (const auto* number = std::get_if<double>(&arg)) return statement.bind_double(index, *number);
    if (const auto* textual = std::get_if<std::string>(&arg)) return statement.bind_text(index, *textual);
    return statement.bind_null(index);
}

}  // namespace

Result<Unit> bind_arguments(db::Statement& statement, const std::vector<Argument>& args, size_t& bare_used) {
    const int count = statement.parameter_count();
    for (int index = 1; index <= count; ++index) {
        size_t n;
        if (const char* raw = statement.parameter_name(index)) {
            std::string_view name(raw);
            if (name.front() != '?' && name.front() != '$')
                return err(error::invalid_data(text::fill("unsupported SQL parameter format: {}", {name})));
            auto number = placeholder_number(name.substr(1));
            if (!number)
                return err(error::invalid_data(text::fill("parameters with non-integer names are not currently supported: {}", {name})));
            n = *number;
        } else {
            n = ++bare_used;
        }
        if (n > args.size()) break;
        if (n == 0) continue;  // "$0" names no argument and stays NULL
        if (auto bound = bind_one(statement, index, args[n - 1]); !bound) return bound;
    }
    return Unit{};
}

}  // namespace vantrel::sql_channel
