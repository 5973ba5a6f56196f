/*
 * Reads, checks and writes an eight-field operation context as JSON. from_json_value takes either
 * an array of eight values in field order or an object with exactly those eight members, and
 * read_values fills the struct from either through an index accessor. valid_context is a separate
 * check of an object's shape that also bounds string lengths in UTF-16 units. Writing keeps the
 * field order and writes null for absent optional fields.
 */
#include "operation_contract/context.hpp"

#include <array>

#include "util/json_record.hpp"

namespace vantrel::operation_contract {

namespace {
constexpr std::array<std::string_view, 8> kFields = {
    "intentId", "schoolId", "accountId", "objectId", "generation", "ownerId", "step", "targetId"};
constexpr size_t kLongestField = 512;

// Indices 1, 2 and 7 are schoolId, accountId and targetId, the fields that may be null.
bool nullable(size_t field) { return field == 1 || field == 2 || field == 7; }

// Reads the eight values, in field order, into a context.
template <class Values>
Result<OperationContext> read_values(const Values& values) {
    OperationContext c;
    // Each index has an entry in exactly one of the two tables, so the loop writes through plain
    // for required fields and optional for nullable ones.
    std::string* plain[8] = {&c.intentId, nullptr, nullptr, &c.objectId, &c.generation, &c.ownerId, &c.step, nullptr};
    std::optional<std::string>* optional[8] = {nullptr, &c.schoolId, &c.accountId, nullptr,
                                               nullptr, nullptr,     nullptr,     &c.targetId};
    for (size_t i = 0; i < kFields.size(); ++i) {
        const Json& v = values(i);
        if (nullable(i)) {
            auto r = json_record::nullable_string_value(v);
            if (!r) return Error{r.error()};
            *optional[i] = std::move(r).value();
        } else {
            auto r = json_record::string_value(v);
            if (!r) return Error{r.error()};
            *plain[i] = std::move(r).value();
        }
    }
    return c;
}

bool text_within(const Json& v, size_t longest) {
    if (!v.is_string()) return false;
    size_t n = utf16_length(v.get_ref<const std::string&>());
    return n >= 1 && n <= longest;
}
}  // namespace

// Counts UTF-16 code units from UTF-8 lead bytes: ASCII bytes and two- or three-byte leads count
// 1, four-byte leads count 2. For example "é😀" is C3 A9 F0 9F 98 80 and gives 1 + 2 = 3.
size_t utf16_length(std::string_view utf8) {
    size_t units = 0;
    for (unsigned char b : utf8) {
        if (b < 0x80) units += 1;
        else if (b >= 0xF0) units += 2;
        else if (b >= 0xC0) units += 1;
        // continuation bytes 0x80..0xBF count nothing
    }
    return units;
}

bool valid_context(const Json& value) {
    if (!value.is_object() || value.size() != kFields.size()) return false;
    for (auto name : kFields)
        if (!value.contains(std::string(name))) return false;
    for (size_t i = 0; i < kFields.size(); ++i) {
        const Json& v = value.at(std::string(kFields[i]));
        // targetId must be null or a non-empty string with no upper bound; every other field needs
        // 1 to 512 units unless it is nullable and null.
        if (i == 7) {
            if (!v.is_null() && !text_within(v, SIZE_MAX)) return false;
        } else if (nullable(i) && v.is_null()) {
            continue;
        } else if (!text_within(v, kLongestField)) {
            return false;
        }
    }
    return true;
}

Result<OperationContext> OperationContext::from_json_value(const Json& value) {
    // An array has no member names, so only its length is checked before values are read by
    // position.
    if (value.is_array()) {
        if (value.size() != kFields.size())
            return err("invalid length " + std::to_string(value.size()) + ", expected struct OperationContext with 8 elements");
        return read_values([&](size_t i) -> const Json& { return value[i]; });
    }
    auto members = json_record::exact_members(value, kFields, "OperationContext");
    if (!members) return Error{members.error()};
    // Values are read only after exact_members succeeds.
    return read_values([&](size_t i) -> const Json& { return value.at(std::string(kFields[i])); });
}

Result<OperationContext> OperationContext::from_json_text(std::string_view text) {
    auto parsed = json_record::parse_strict(text);
    if (!parsed) return Error{parsed.error()};
    return from_json_value(parsed.value());
}

nlohmann::ordered_json OperationContext::to_ordered_json() const {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["intentId"] = intentId;
    j["schoolId"] = opt(schoolId);
    j["accountId"] = opt(accountId);
    j["objectId"] = objectId;
    j["generation"] = generation;
    j["ownerId"] = ownerId;
    j["step"] = step;
    j["targetId"] = opt(targetId);
    return j;
}

Json OperationContext::to_json_value() const { return Json(to_ordered_json()); }

std::string OperationContext::to_json_text() const {
    // Members read from JSON are valid UTF-8; a context built in code with invalid bytes has
    // them replaced rather than failing the writer.
    return to_ordered_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Lets nlohmann's get<OperationContext>() use the same checks, turning a failure into a ShapeError
// exception.
void from_json(const Json& j, OperationContext& context) {
    auto r = OperationContext::from_json_value(j);
    if (!r) throw json_record::ShapeError{r.error()};
    context = std::move(r).value();
}

void to_json(Json& j, const OperationContext& context) { j = context.to_json_value(); }

}  // namespace vantrel::operation_contract
