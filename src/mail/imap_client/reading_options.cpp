/*
 * Reads the fields of an options record from JSON given either as an object keyed by name or as a
 * positional array. The constructor checks the outer shape once. find maps a key to its array
 * position through the declared field list, or looks it up in the object. Every typed getter goes
 * through find or required and throws ShapeError on a missing field or a wrong type. The reader
 * holds a reference to the JSON, so that value must outlive it.
 */
#include "mail/imap_client/reading_options.hpp"

#include <cstring>
#include <limits>

#include "util/json_record.hpp"

namespace vantrel::imap_client {

using json_record::ShapeError;
using nlohmann::json;

OptionsReader::OptionsReader(const json& value, std::string_view record, std::vector<const char*> fields,
                             size_t min_length)
    : value_(value), fields_(std::move(fields)) {
    // With three fields and min_length 2, a two-element array passes and its third field then
    // reads as absent; a one- or four-element array is refused.
    if (value.is_array()) {
        if (value.size() < min_length || value.size() > fields_.size())
            throw ShapeError{"invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record) + " with " + std::to_string(fields_.size()) + " elements"};
        return;
    }
    if (!value.is_object()) throw ShapeError{json_record::invalid_type(value, "struct " + std::string(record))};
}

const json* OptionsReader::find(const char* key) const {
    // In an array, a declared key past the array's end reads as absent, and so does any key not in
    // the field list.
    if (value_.is_array()) {
        for (size_t i = 0; i < fields_.size(); ++i)
            if (std::strcmp(fields_[i], key) == 0) return i < value_.size() ? &value_[i] : nullptr;
        return nullptr;
    }
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

const json& OptionsReader::required(const char* key) const {
    const json* v = find(key);
    if (!v) throw ShapeError{std::string("missing field `") + key + "`"};
    return *v;
}

std::string OptionsReader::text(const char* key) const {
    const json& v = required(key);
    if (!v.is_string()) throw ShapeError{json_record::invalid_type(v, "a string")};
    return v.get<std::string>();
}

std::vector<std::string> OptionsReader::texts(const char* key) const {
    const json& v = required(key);
    if (!v.is_array()) throw ShapeError{json_record::invalid_type(v, "a sequence")};
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string()) throw ShapeError{json_record::invalid_type(item, "a string")};
        out.push_back(item.get<std::string>());
    }
    return out;
}

namespace {

uint32_t as_u32(const json& v) {
    // Negative integers and non-integers are refused before the unsigned read; a value above
    // 4294967295 is refused after it.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
        throw ShapeError{json_record::invalid_type(v, "u32")};
    const uint64_t n = v.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max())
        throw ShapeError{"invalid value: integer `" + std::to_string(n) + "`, expected u32"};
    return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t OptionsReader::u32(const char* key) const {
    const json& v = required(key);
    // An explicit null counts as a missing field here, while optional_u32 turns it into nothing.
    if (v.is_null()) throw ShapeError{std::string("missing field `") + key + "`"};
    return as_u32(v);
}

std::optional<uint32_t> OptionsReader::optional_u32(const char* key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_u32(*v);
}

}  // namespace vantrel::imap_client
