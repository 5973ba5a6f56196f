/*
 * Implements Record, which maps a JSON object or array to one pointer per declared field at
 * construction. Its typed accessors convert a field only when asked and throw ShapeError on a
 * wrong type. The pointers point into the caller's JSON, so that value must outlive the Record.
 */
#include "mail/imap_client/options.hpp"

#include <limits>

#include "util/json_record.hpp"

namespace vantrel::imap_client::options {

using json_record::ShapeError;

Record::Record(const Json& j, std::string_view name, std::initializer_list<Field> fields) {
    const std::string record = "struct " + std::string(name);
    size_t required = 0;
    for (const auto& f : fields) required += f.required;
    if (j.is_array()) {
        // Example: three fields, two required; an array of length 2 or 3 passes, and any other
        // length reports "with 2 to 3 elements".
        if (j.size() < required || j.size() > fields.size()) {
            const std::string count = required == fields.size()
                                          ? std::to_string(fields.size())
                                          : std::to_string(required) + " to " + std::to_string(fields.size());
            throw ShapeError{"invalid length " + std::to_string(j.size()) + ", expected " + record + " with " + count +
                             " elements"};
        }
        // Optional values missing from the end of an array are stored as null pointers.
        for (size_t i = 0; i < fields.size(); ++i) values_.push_back(i < j.size() ? &j[i] : nullptr);
        return;
    }
    if (!j.is_object()) throw ShapeError{json_record::invalid_type(j, record)};
    // Each declared key is looked up by name; keys not declared are never read.
    for (const auto& f : fields) {
        auto it = j.find(std::string(f.key));
        if (it == j.end()) {
            if (f.required) throw ShapeError{"missing field `" + std::string(f.key) + "`"};
            values_.push_back(nullptr);
        } else {
            values_.push_back(&*it);
        }
    }
}

std::string text_of(const Json& v) {
    if (!v.is_string()) throw ShapeError{json_record::invalid_type(v, "a string")};
    return v.get<std::string>();
}

bool boolean_of(const Json& v) {
    if (!v.is_boolean()) throw ShapeError{json_record::invalid_type(v, "a boolean")};
    return v.get<bool>();
}

uint64_t unsigned_of(const Json& v, uint64_t largest, std::string_view expected) {
    // Accepts only JSON integers stored as unsigned that are no larger than `largest`. Negative
    // numbers, floats and, for u32, 4294967296 all throw, naming `expected`.
    if (v.is_number_unsigned()) {
        const uint64_t n = v.get<uint64_t>();
        if (n <= largest) return n;
    }
    throw ShapeError{json_record::invalid_type(v, expected)};
}

std::string Record::text(size_t i) const { return text_of(*values_[i]); }
bool Record::boolean(size_t i) const { return boolean_of(*values_[i]); }
uint32_t Record::u32(size_t i) const {
    return static_cast<uint32_t>(unsigned_of(*values_[i], std::numeric_limits<uint32_t>::max(), "u32"));
}
uint64_t Record::u64(size_t i) const { return unsigned_of(*values_[i], std::numeric_limits<uint64_t>::max(), "u64"); }

std::optional<uint32_t> Record::nullable_u32(size_t i) const {
    // Both an absent field and a JSON null give nothing.
    if (!values_[i] || values_[i]->is_null()) return std::nullopt;
    return u32(i);
}

std::optional<bool> Record::optional_boolean(size_t i) const {
    if (!values_[i]) return std::nullopt;
    return boolean(i);
}

}  // namespace vantrel::imap_client::options

#include "bridge/router.hpp"

namespace vantrel::imap_client::options {
// With error_handler_t::replace, invalid UTF-8 in a string is written as U+FFFD instead of
// throwing.
nlohmann::json answer(const nlohmann::ordered_json& record) { return bridge::json_text(record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
}  // namespace vantrel::imap_client::options
