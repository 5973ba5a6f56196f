/*
 * Reads the envelope, flag-change and generation records from JSON through RecordReader, which
 * finds members by name in an object or, when allowed, by position in an array of exactly the
 * listed fields. Every wrong type, out-of-range number, wrong length or missing required member
 * becomes a thrown ShapeError. The numeric readers take only JSON integers, and they check the
 * unsigned and signed representations separately. BulkSyncResult goes back to the interface as
 * compact JSON text, with its members in declared order.
 */
#include "mail/sync_bulk/records.hpp"

#include <limits>

#include "bridge/router.hpp"
#include "db/conn.hpp"
#include "util/text.hpp"

namespace vantrel::sync_bulk {

namespace {

// Every reading failure in this file goes through this one throw, so callers only ever see a
// ShapeError carrying the message text.
[[noreturn]] void refuse(std::string text) { throw json_record::ShapeError{std::move(text)}; }

// "invalid value: integer `{}`, expected {}" for a number outside the field's range.
[[noreturn]] void out_of_range(const Json& value, std::string_view expected) {
    refuse(text::fill("invalid value: integer `{}`, expected {}", {value.dump(), expected}));
}

}  // namespace

// nlohmann parses a non-negative integer as unsigned and a negative one as signed, so both
// branches bound the value to 0..4294967295; 4294967296 and -1 both fail as out of range, while
// 3.0 fails as an invalid type.
uint32_t read_u32(const Json& value) {
    if (!value.is_number_integer()) refuse(json_record::invalid_type(value, "u32"));
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n > std::numeric_limits<uint32_t>::max()) out_of_range(value, "u32");
        return static_cast<uint32_t>(n);
    }
    // A signed value that is non-negative, as a Json built in code can hold, passes through the
    // same range check.
    const int64_t n = value.get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) out_of_range(value, "u32");
    return static_cast<uint32_t>(n);
}

// Only an unsigned value above 9223372036854775807 can overflow; any signed integer already fits,
// so the final get returns it unchanged.
int64_t read_i64(const Json& value) {
    if (!value.is_number_integer()) refuse(json_record::invalid_type(value, "i64"));
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        out_of_range(value, "i64");
    return value.get<int64_t>();
}

// The object form is always accepted, even when array_form is true; `fields` matters only for
// lookups in array form. The reader keeps a reference, so it must not outlive `value`.
RecordReader::RecordReader(const Json& value, std::string_view record, std::initializer_list<std::string_view> fields,
                           bool array_form)
    : value_(value), fields_(fields) {
    const std::string expected = text::fill("struct {}", {record});
    if (value.is_object()) return;
    if (!array_form || !value.is_array()) refuse(json_record::invalid_type(value, expected));
    // The array must have exactly one element per declared field: fields {a,b,c} with [1,2] fails
    // with "invalid length 2, expected struct X with 3 elements".
    if (value.size() != fields_.size())
        refuse(text::fill("invalid length {}, expected {} with {} elements",
                          {std::to_string(value.size()), expected, std::to_string(fields_.size())}));
    positional_ = true;
}

// In positional form a key maps to its index in the declared list, so a name not declared is
// absent however long the array is.
const Json* RecordReader::member(std::string_view key) const {
    if (positional_) {
        for (size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i] == key) return &value_[i];
        return nullptr;
    }
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
}

const Json& RecordReader::required(std::string_view key) const {
    const Json* v = member(key);
    if (!v) refuse(text::fill("missing field `{}`", {key}));
    return *v;
}

std::string RecordReader::text(std::string_view key) const {
    auto value = json_record::string_value(required(key));
    if (!value) refuse(value.error());
    return std::move(value).value();
}

// An absent member gives nothing without any type check; a present one is judged by
// nullable_string_value.
std::optional<std::string> RecordReader::nullable_text(std::string_view key) const {
    const Json* v = member(key);
    if (!v) return std::nullopt;
    auto value = json_record::nullable_string_value(*v);
    if (!value) refuse(value.error());
    return std::move(value).value();
}

// Only presence decides; a present member goes through text(), so it is read as strictly as a
// required field.
std::string RecordReader::text_or(std::string_view key, std::string_view fallback) const {
    if (!member(key)) return std::string(fallback);
    return text(key);
}

bool RecordReader::boolean(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_boolean()) refuse(json_record::invalid_type(v, "a boolean"));
    return v.get<bool>();
}

uint32_t RecordReader::u32(std::string_view key) const { return read_u32(required(key)); }

// An absent member and an explicit null both give nothing; anything else must pass read_u32.
std::optional<uint32_t> RecordReader::nullable_u32(std::string_view key) const {
    const Json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_u32(*v);
}

int64_t RecordReader::i64(std::string_view key) const { return read_i64(required(key)); }

std::optional<int64_t> RecordReader::nullable_i64(std::string_view key) const {
    const Json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_i64(*v);
}

// An empty field list with array_form false means an envelope must be an object. cc_json is the
// only text that may be absent, and then defaults to default_json_array().
void from_json(const Json& j, FetchedMailLite& mail) {
    const RecordReader r(j, "FetchedMailLite", {}, false);
    mail.uid = r.u32("uid");
    mail.uidvalidity = r.u32("uidvalidity");
    mail.message_id = r.nullable_text("message_id");
    mail.folder = r.text("folder");
    mail.from_name = r.nullable_text("from_name");
    mail.from_email = r.nullable_text("from_email");
    mail.to_json = r.text("to_json");
    mail.cc_json = r.text_or("cc_json", default_json_array());
    mail.subject = r.nullable_text("subject");
    mail.received_at = r.text("received_at");
    mail.sender_date_after_receipt = r.nullable_text("sender_date_after_receipt");
    mail.headers_json = r.text("headers_json");
    mail.is_unread = r.boolean("is_unread");
    mail.flagged = r.boolean("flagged");
}

void from_json(const Json& j, FlagChangeLite& change) {
    const RecordReader r(j, "FlagChangeLite", {}, false);
    change.uid = r.u32("uid");
    change.is_unread = r.boolean("is_unread");
    change.flagged = r.boolean("flagged");
}

// These member names are camelCase, unlike the snake_case names of the other records.
void from_json(const Json& j, ConfirmedGeneration& generation) {
    const RecordReader r(j, "ConfirmedGeneration", {}, false);
    generation.account_email = r.text("accountEmail");
    generation.mailbox = r.text("mailbox");
    generation.uidvalidity = r.u32("uidvalidity");
}

// ordered_json keeps insertion order, so "ok" comes first and the folders follow the vector's
// batch order.
OrderedJson BulkSyncResult::to_json() const {
    OrderedJson folders = OrderedJson::object();
    for (const auto& [folder, set] : fetched_uids_by_folder)
        folders[folder] = OrderedJson{{"uidvalidity", set.uidvalidity}, {"uids", set.uids}};
    return OrderedJson{{"ok", true},
                       {"flags_updated", flags_updated},
                       {"new_count", new_count},
                       {"new_mail_keys", new_mail_keys},
                       {"fetched_uids_by_folder", std::move(folders)}};
}

Json ordered_answer(const OrderedJson& record) {
    // An indent of -1 gives compact text; invalid UTF-8 in any string is replaced instead of
    // making dump throw.
    return bridge::json_text(record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

}  // namespace vantrel::sync_bulk
