/*
 * Parses the managed call's JSON shapes strictly and builds the request hash. StrictRecord accepts
 * a record either as an object with known keys or as an array of its values in field order. The
 * from_json overloads read nested records through get<>, so each level applies the same rules.
 * ManagedCall takes a single-key object naming send or reconcile. canonical_request_text writes a
 * send request in a fixed shape that request_hash digests, so the same request always yields the
 * same hash.
 */
#include "mail/smtp_client/managed/records.hpp"

#include <array>
#include <span>
#include <string_view>

#include "util/json_record.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client::managed {

namespace {

using json_record::ShapeError;

// Fields are required unless marked false in the tables below.
struct Field {
    std::string_view key;
    bool required = true;
};

// The values of a record given as an object (unknown keys refused, optional keys absent as
// null) or as an array of exactly its values in order.
class StrictRecord {
public:
    // In array form only the length is checked here, and element types are checked later by the
    // accessors. In object form an unknown key throws and lists every expected key; with the
    // fields id and payload, the list reads "`id`, `payload`". values_ holds pointers into j, so j
    // must outlive the record.
    StrictRecord(const Json& j, std::string_view name, std::span<const Field> fields) {
        if (j.is_array()) {
            if (j.size() != fields.size())
                throw ShapeError{"invalid length " + std::to_string(j.size()) + ", expected struct " + std::string(name) +
                                 " with " + std::to_string(fields.size()) + " elements"};
            for (const auto& v : j) values_.push_back(&v);
            return;
        }
        if (!j.is_object()) throw ShapeError{json_record::invalid_type(j, "struct " + std::string(name))};
        for (const auto& [key, value] : j.items()) {
            bool known = false;
            for (const auto& f : fields) known = known || f.key == key;
            if (known) continue;
            std::string expected;
            for (const auto& f : fields) expected += (expected.empty() ? "`" : ", `") + std::string(f.key) + "`";
            throw ShapeError{"unknown field `" + key + "`, expected one of " + expected};
        }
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

    // Dereferences without a null check, so it is meant for required fields.
    const Json& at(size_t i) const { return *values_[i]; }
    // Nothing for an optional key left out of an object.
    const Json* raw(size_t i) const { return values_[i]; }

    std::string text(size_t i) const {
        auto v = json_record::string_value(*values_[i]);
        if (!v) throw ShapeError{v.error()};
        return std::move(v).value();
    }
    // Absent or null: none.
    std::optional<std::string> nullable_text(size_t i) const {
        if (!values_[i] || values_[i]->is_null()) return std::nullopt;
        return text(i);
    }
    // Unsigned values above INT64_MAX are refused, for example 9223372036854775808. Negative
    // integers pass through is_number_integer, and floats and other types throw.
    int64_t i64(size_t i) const {
        const Json& v = *values_[i];
        if (v.is_number_unsigned()) {
            const uint64_t n = v.get<uint64_t>();
            if (n > static_cast<uint64_t>(INT64_MAX))
                throw ShapeError{"invalid value: integer `" + std::to_string(n) + "`, expected i64"};
            return static_cast<int64_t>(n);
        }
        if (v.is_number_integer()) return v.get<int64_t>();
        throw ShapeError{json_record::invalid_type(v, "i64")};
    }

private:
    std::vector<const Json*> values_;
};

// Each table's order is both the positional array order and the index passed to the accessors in
// from_json.
constexpr std::array<Field, 8> kPendingFields{{{"id"}, {"clientMsgId"}, {"payload"}, {"retryCount"}, {"createdAt"},
                                               {"sendAt", false}, {"nextRetryAt", false}, {"attemptToken", false}}};
constexpr std::array<Field, 7> kSendFields{{{"expectedDbPath"}, {"schoolId"}, {"attemptToken"}, {"pending"}, {"message"},
                                            {"sentScope", false}, {"sentPayload"}}};
constexpr std::array<Field, 2> kReconcileFields{{{"expectedDbPath"}, {"schoolId"}}};

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A missing scope becomes JSON null, so the sentScope key is always present in the canonical text.
Json scope_json(const std::optional<SentScope>& scope) {
    if (!scope) return nullptr;
    Json j = Json::object();
    j["role"] = scope->role == SentScope::Role::School ? "school" : "personal";
    j["schoolRoot"] = scope->school_root;
    return j;
}

}  // namespace

// Checks only for unknown keys; the message names schoolRoot whichever key was wrong. The
// remaining checks come from SentScope's own deserializer.
SentScope managed_scope_from_json(const Json& j) {
    static constexpr std::array<std::string_view, 2> keys{"role", "schoolRoot"};
    if (j.is_object()) {
        for (const auto& [key, value] : j.items())
            if (key != keys[0] && key != keys[1])
                throw ShapeError{"unknown field `" + key + "`, expected `schoolRoot`"};
    }
    return j.get<SentScope>();
}

void from_json(const Json& j, PendingImage& out) {
    StrictRecord r(j, "PendingImage", kPendingFields);
    out.id = r.i64(0);
    out.client_msg_id = r.text(1);
    out.payload = r.text(2);
    out.retry_count = r.i64(3);
    out.created_at = r.text(4);
    out.send_at = r.nullable_text(5);
    out.next_retry_at = r.nullable_text(6);
    out.attempt_token = r.nullable_text(7);
}

void from_json(const Json& j, ManagedSendRequest& out) {
    StrictRecord r(j, "ManagedSendRequest", kSendFields);
    out.expected_db_path = r.text(0);
    out.school_id = r.text(1);
    out.attempt_token = r.text(2);
    out.pending = r.at(3).get<PendingImage>();
    out.message = r.at(4).get<SendMailOptions>();
    // Reset first, so an out value being reused does not keep a scope from an earlier parse.
    out.sent_scope.reset();
    if (const Json* scope = r.raw(5); scope && !scope->is_null()) out.sent_scope = managed_scope_from_json(*scope);
    out.sent_payload = r.text(6);
}

void from_json(const Json& j, ReconcileRequest& out) {
    StrictRecord r(j, "ReconcileRequest", kReconcileFields);
    out.expected_db_path = r.text(0);
    out.school_id = r.text(1);
}

// A bare "send" or "reconcile" string is refused as a unit variant, and any other name as an
// unknown variant. The single value must be an object or an array.
void from_json(const Json& j, ManagedCall& out) {
    const std::string variants = "unknown variant `{}`, expected `send` or `reconcile`";
    if (j.is_string()) {
        const auto& name = j.get_ref<const std::string&>();
        if (name != "send" && name != "reconcile") throw ShapeError{text::fill(variants, {name})};
        throw ShapeError{"invalid type: unit variant, expected struct variant"};
    }
    if (!j.is_object()) throw ShapeError{json_record::invalid_type(j, "enum ManagedCall")};
    if (j.size() != 1) throw ShapeError{"invalid type: map, expected map with a single key"};
    const auto& [key, value] = *j.items().begin();
    if (key != "send" && key != "reconcile") throw ShapeError{text::fill(variants, {key})};
    if (!value.is_object() && !value.is_array())
        throw ShapeError{json_record::invalid_type(value, key == "send" ? "struct ManagedSendRequest" : "struct ReconcileRequest")};
    if (key == "send") out.call = value.get<ManagedSendRequest>();
    else out.call = value.get<ReconcileRequest>();
}

// The output keys differ from the input names (path, school), and every optional field appears as
// null. dump with the replace handler substitutes invalid UTF-8 instead of throwing, so hashing
// never fails.
std::string canonical_request_text(const ManagedSendRequest& request) {
    // nlohmann::json keeps object keys sorted by bytes, at every depth.
    Json pending = Json::object();
    pending["attemptToken"] = nullable(request.pending.attempt_token);
    pending["clientMsgId"] = request.pending.client_msg_id;
    pending["createdAt"] = request.pending.created_at;
    pending["id"] = request.pending.id;
    pending["nextRetryAt"] = nullable(request.pending.next_retry_at);
    pending["payload"] = request.pending.payload;
    pending["retryCount"] = request.pending.retry_count;
    pending["sendAt"] = nullable(request.pending.send_at);
    Json top = Json::object();
    top["message"] = written_form(request.message);
    top["path"] = request.expected_db_path;
    top["pending"] = std::move(pending);
    top["school"] = request.school_id;
    top["sentPayload"] = request.sent_payload;
    top["sentScope"] = scope_json(request.sent_scope);
    return top.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string request_hash(const ManagedSendRequest& request) {
    return text::hex_lower(text::sha256(canonical_request_text(request)));
}

// Keys come out in a fixed order. message_id and archive_outcome are written as null when absent,
// while the other optional keys are left out entirely.
OrderedJson to_json(const ManagedSendResult& r) {
    OrderedJson j;
    j["attempt_token"] = r.attempt_token;
    j["message_id"] = r.message_id ? OrderedJson(*r.message_id) : OrderedJson(nullptr);
    j["smtp_outcome"] = r.smtp_outcome;
    j["archive_outcome"] = r.archive_outcome ? OrderedJson(*r.archive_outcome) : OrderedJson(nullptr);
    j["reserved"] = r.reserved;
    j["receipt_committed"] = r.receipt_committed;
    j["outbox_projected"] = r.outbox_projected;
    if (r.appended_to) j["appended_to"] = *r.appended_to;
    if (r.error) j["error"] = *r.error;
    if (r.error_kind) j["error_kind"] = *r.error_kind;
    if (r.smtp_diagnostic) j["smtp_diagnostic"] = smtp_client::to_json(*r.smtp_diagnostic);
    return j;
}

}  // namespace vantrel::smtp_client::managed
