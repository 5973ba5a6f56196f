// The program's named commands: one declarative table (name, owner, mode, lock, arguments,
// result, worker) from which the dispatcher is built. Each owning module contributes its rows
// (see command_table.cpp); a command joins the table together with its real worker.
//
// A row's `run` reads the arguments in the listed order through CommandCall (the first
// missing or ill-typed one stops the command with the argument error, before any work) and
// hands its blocking work to CommandCall::work, which runs it on the blocking pool under the
// row's lock, with the row's operation name.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/blocking.hpp"
#include "bridge/arguments.hpp"
#include "bridge/router.hpp"
#include "util/json_record.hpp"
#include "util/result.hpp"

namespace vantrel::commands {

using Json = nlohmann::json;

enum class Mode { Immediate, Async };

// Thrown by CommandCall when an argument is missing or of the wrong shape; the dispatcher
// answers its text: "invalid args `{key}` for command `{command}`: {reason}".
struct ArgumentError {
    std::string text;
};

class CommandCall;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

struct Command {
    std::string_view name;
    std::string_view owner;                // the module that owns the work
    Mode mode = Mode::Async;
    blocking::NamedLock* lock = nullptr;   // serialised commands only
    std::vector<std::string_view> args;    // interface argument keys, in reading order
    std::string_view result;               // what the command answers (documentation)
    std::function<Result<Json>(CommandCall&)> run;
    std::string_view operation = {};       // operation name when it differs from `name`

    std::string_view operation_name() const { return operation.empty() ? name : operation; }
};

class CommandCall {
public:
    CommandCall(const Command& command, const bridge::Invocation& invocation)
        : command_(command), invocation_(invocation) {}

    const Command& command() const { return command_; }
    const bridge::Invocation& invocation() const { return invocation_; }

    // A required argument: missing or null → "missing field `key`"; wrong type → the mismatch.
    template <class T>
    T arg(std::string_view key) const {
        const Json* v = find(key);
        if (!v) throw ArgumentError{error_text(key, bridge::missing_field(key))};
        return decode<T>(key, *v);
    }

    // An optional argument: absent or null → nothing.
    template <class T>
    std::optional<T> optional_arg(std::string_view key) const {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        return decode<T>(key, *v);
    }

    // Runs the command's blocking work on the pool (under the row's lock, if any) and turns
    // its value into JSON. Call from the command's `run` once the arguments are read.
    template <class F>
    Result<Json> work(F blocking_work) const {
        auto wrapped = [&]() -> Result<Json> {
            using R = std::invoke_result_t<F&>;
            if constexpr (std::is_void_v<R>) {
                blocking_work();
                return Json();
            } else if constexpr (is_result<R>::value) {
                auto outcome = blocking_work();
                if (!outcome.ok()) return Error{outcome.error()};
                return to_json(std::move(outcome).value());
            } else {
                return to_json(blocking_work());
            }
        };
        if (command_.lock) return blocking::run_serialized(command_.operation_name(), *command_.lock, wrapped);
        return blocking::run(command_.operation_name(), wrapped);
    }

    std::string error_text(std::string_view key, std::string_view reason) const;

private:
    const Json* find(std::string_view key) const;
    std::string mismatch(std::string_view key, const Json& value, std::string_view expected) const;

    template <class T>
    T decode(std::string_view key, const Json& v) const;

    template <class T>
    static Json to_json(T&& v) {
        if constexpr (std::is_same_v<std::decay_t<T>, Unit>) return Json();
        else return Json(std::forward<T>(v));
    }

    const Command& command_;
    const bridge::Invocation& invocation_;
};

// The expected-type names used in mismatch texts.
std::string_view json_kind(const Json& v);
// "invalid type: {kind} {value}, expected {expected}".
std::string mismatch_reason(const Json& value, std::string_view expected);

// Reads the text fields of a small record given either as an object (each field required) or
// as an array of exactly its fields in order. Throws ArgumentError with the reason alone
// ("missing field `path`", ...), for the dispatcher to name the argument.
std::vector<std::string> read_text_record(const Json& j, std::string_view record_name,
                                          std::initializer_list<const char*> fields);

template <class T>
T CommandCall::decode(std::string_view key, const Json& v) const {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) throw ArgumentError{mismatch(key, v, "a string")};
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) throw ArgumentError{mismatch(key, v, "a boolean")};
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
            throw ArgumentError{mismatch(key, v, "an unsigned integer")};
        uint64_t n = v.get<uint64_t>();
        if (n > std::numeric_limits<T>::max()) throw ArgumentError{mismatch(key, v, "an unsigned integer in range")};
        return static_cast<T>(n);
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number_integer()) throw ArgumentError{mismatch(key, v, "an integer")};
        int64_t n = v.get<int64_t>();
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            throw ArgumentError{mismatch(key, v, "an integer in range")};
        return static_cast<T>(n);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) throw ArgumentError{mismatch(key, v, "a number")};
        return v.get<T>();
    } else if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) throw ArgumentError{mismatch(key, v, "a sequence")};
        T out;
        for (const auto& item : v) out.push_back(decode<typename T::value_type>(key, item));
        return out;
    } else {
        // Records: decoded by their own from_json, which throws ArgumentError on bad shapes.
        try {
            return v.get<T>();
        } catch (const ArgumentError& e) {
            throw ArgumentError{error_text(key, e.text)};
        } catch (const json_record::ShapeError& e) {
            throw ArgumentError{error_text(key, e.text)};
        } catch (const nlohmann::json::exception& e) {
            throw ArgumentError{error_text(key, e.what())};
        }
    }
}

// The whole table of this build.
std::span<const Command> table();

// An exact-name dispatcher over a table: true when the name is a command of the table (its
// handler then answers through `reply`), false otherwise (nothing is run or logged).
class Dispatcher {
public:
    explicit Dispatcher(std::span<const Command> rows);
    bool dispatch(bridge::Invocation& invocation, bridge::Reply& reply) const;
    const Command* find(std::string_view name) const;

private:
    std::vector<const Command*> by_length_[34];
};

// Runs one command's `run` with the argument error turned into its answer.
Result<Json> execute(const Command& command, const bridge::Invocation& invocation);

// Installs the dispatcher of the whole table into the router.
void install();

}  // namespace vantrel::commands
