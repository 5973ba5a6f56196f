// Result of an operation that can fail with a text: the system's one error currency.
// Native code never throws across a command boundary; it returns Result<T>.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantrel {

struct Error {
    std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }

    const std::string& error() const { return std::get<1>(v_).text; }

    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

// The empty value of a command that answers nothing (serialised as JSON null).
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

}  // namespace vantrel
