/*
 * Compares two JSON values by content, as json_values.hpp describes. Integers match by value
 * across signed and unsigned storage; every other value must share its type and compare equal,
 * recursing through objects and arrays.
 */
#include "operation_contract/json_values.hpp"

#include <cstdint>

namespace vantrel::operation_contract {

namespace {

bool is_integer(const nlohmann::json& v) { return v.is_number_integer(); }  // signed or unsigned

bool same_integer(const nlohmann::json& a, const nlohmann::json& b) {
    // The sign is read first so that a signed and an unsigned integer of the same value match,
    // e.g. int 5 and uint 5, while -1 never meets 18446744073709551615.
    const bool a_negative = !a.is_number_unsigned() && a.get<int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<int64_t>() < 0;
    if (a_negative != b_negative) return false;
    return a_negative ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
}

}  // namespace

bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
    if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && same_integer(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case nlohmann::json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
                if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
            return true;
        }
        case nlohmann::json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!same_json(a[i], b[i])) return false;
            return true;
        }
        default:
            return a == b;  // null, boolean, string, floating-point number, binary
    }
}

}  // namespace vantrel::operation_contract
