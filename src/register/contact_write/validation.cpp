/*
 * Checks a write request's JSON payload before any database work. check_payload parses it strictly
 * and dispatches on the request kind to one checker. Each checker demands exactly that kind's
 * keys, validates ids, row images and texts, and fills the Plan of a CheckedPayload together with
 * a scope key naming what the write touches. check_context then requires the operation context to
 * name that scope key and the operation id. A payload rejection is always kInvalidPayload, so a
 * caller cannot tell which rule failed.
 */
#include "register/contact_write/validation.hpp"

#include <algorithm>

#include "register/contact_write/guardian.hpp"
#include "register/contact_write/normalise.hpp"
#include "register/contact_write/rows.hpp"
#include "register/student_entry/catalogue.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace vantrel::contact_write {

namespace {

using operation_contract::WriteRequest;

constexpr std::array<std::string_view, 3> kUpsertKeys = {"id", "expected", "values"};
constexpr std::array<std::string_view, 2> kDeleteKeys = {"id", "expected"};
constexpr std::array<std::string_view, 4> kMergeKeys = {"keep_id", "drop_id", "keep_expected", "drop_expected"};
constexpr std::array<std::string_view, 6> kReconcileKeys = {"keep_id",       "drop_id", "keep_expected",
                                                           "drop_expected", "merged",  "proof"};
constexpr std::array<std::string_view, 3> kPreserveKeys = {"draft_id", "record_json", "expected_record"};
constexpr std::array<std::string_view, 2> kRetireKeys = {"draft_id", "expected_record"};
constexpr std::array<std::string_view, 8> kValueKeys = {"email", "full_name", "phone", "role",
                                                       "structure", "kind", "category", "notes"};
constexpr std::array<std::string_view, 3> kContactKinds = {"parent", "teacher", "other"};

// Only notes take kLongestNotes; every other text takes kLongestText. Both are compared against
// the byte size of the string.
size_t limit_of(std::string_view member) { return member == "notes" ? kLongestNotes : kLongestText; }

bool within_limit(const Json& value, std::string_view member) {
    // Null fails here, so callers that allow null must test for it first.
    return value.is_string() && value.get_ref<const std::string&>().size() <= limit_of(member);
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Error invalid() { return code(kInvalidPayload); }

// The object must have as many members as there are names, and each name must be present. An extra
// or missing member, such as {"id":1} against the three upsert keys, yields null.
const Json* exact_keys(const Json& value, std::span<const std::string_view> names) {
    if (!value.is_object() || value.size() != names.size()) return nullptr;
    for (auto name : names)
        if (!value.contains(name)) return nullptr;
    return &value;
}

Result<std::string> text(const Json& object, std::string_view member) {
    auto it = object.find(member);
    if (it == object.end() || !it->is_string()) return invalid();
    return it->get<std::string>();
}

std::string field(const Json& object, std::string_view member) { return field_text(object, member); }

std::optional<int64_t> positive(const Json& value) {
    auto id = student_entry::json_i64(value);
    // Accepts 1 through student_entry::kLargestId; zero, negatives and non-integers give nullopt.
    if (!id || *id < 1 || *id > student_entry::kLargestId) return std::nullopt;
    return id;
}

bool valid_draft_id(std::string_view id) {
    // One to 200 ASCII letters, digits or hyphens, so the empty id is refused.
    return !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Result<Json> image(const Json& value, int64_t id) {
    // An expected image must carry exactly the contact columns, and its own id must equal the id
    // the payload names.
    if (!exact_keys(value, kContactColumns)) return invalid();
    auto own = student_entry::json_i64(value.at("id"));
    if (!own || *own != id) return invalid();
    return value;
}

Result<Json> values(const Json& value) {
    if (!exact_keys(value, kValueKeys)) return invalid();
    for (auto member : kValueKeys) {
        const Json& v = value.at(member);
        // kind may be null or one of kContactKinds. Email has its own branch below. Every other
        // member must be a string within its limit, so null is refused there.
        if (member == "kind") {
            if (!v.is_null() && !(v.is_string() && contains(kContactKinds, v.get_ref<const std::string&>()))) return invalid();
        } else if (member == "email") {
            // Any value: the address rule of the upsert answers a malformed one as "invalid".
            if (v.is_string() && !within_limit(v, member)) return invalid();
        } else if (!within_limit(v, member)) {
            return invalid();
        }
    }
    return value;
}

namespace {

std::string decimal(int64_t n) { return std::to_string(n); }

Result<CheckedPayload> upsert(const Json& payload) {
    const Json* p = exact_keys(payload, kUpsertKeys);
    if (!p) return invalid();
    auto id = student_entry::json_i64(p->at("id"));
    // Zero is accepted here and means a new contact. It requires a null expected image and takes
    // the shared scope "contacts:contact:new"; id 7 instead takes "contacts:contact:7" and must
    // come with an image of contact 7.
    if (!id || *id < 0 || *id > student_entry::kLargestId) return invalid();
    CheckedPayload c;
    c.plan.id = *id;
    if (*id == 0) {
        if (!p->at("expected").is_null()) return invalid();
        c.scope_key = "contacts:contact:new";
    } else {
        auto seen = image(p->at("expected"), *id);
        if (!seen) return Error{seen.error()};
        c.plan.expected = std::move(seen).value();
        c.scope_key = "contacts:contact:" + decimal(*id);
    }
    auto v = values(p->at("values"));
    if (!v) return Error{v.error()};
    c.plan.values = std::move(v).value();
    return c;
}

Result<CheckedPayload> remove(const Json& payload) {
    const Json* p = exact_keys(payload, kDeleteKeys);
    if (!p) return invalid();
    // Deletion has no zero case: a positive id and the image the caller saw are both required.
    auto id = positive(p->at("id"));
    if (!id) return invalid();
    auto seen = image(p->at("expected"), *id);
    if (!seen) return Error{seen.error()};
    CheckedPayload c;
    c.plan.id = *id;
    c.plan.expected = std::move(seen).value();
    c.scope_key = "contacts:contact:" + decimal(*id);
    return c;
}

// The two ids and images of the guardian kinds, once the kind's own checks have passed.
Result<Unit> guardian_images(const Json& p, Plan& plan) {
    auto kept = image(p.at("keep_expected"), plan.keep_id);
    if (!kept) return Error{kept.error()};
    auto dropped = image(p.at("drop_expected"), plan.drop_id);
    if (!dropped) return Error{dropped.error()};
    plan.keep_expected = std::move(kept).value();
    plan.drop_expected = std::move(dropped).value();
    return Unit{};
}

Result<CheckedPayload> merge(const Json& payload, bool reconcile) {
    // Reconcile expects the four merge keys plus merged and proof; plain merge refuses those extra
    // keys.
    const Json* p = reconcile ? exact_keys(payload, kReconcileKeys) : exact_keys(payload, kMergeKeys);
    if (!p) return invalid();
    auto keep = positive(p->at("keep_id"));
    auto drop = positive(p->at("drop_id"));
    if (!keep || !drop) return invalid();
    CheckedPayload c;
    c.plan.keep_id = *keep;
    c.plan.drop_id = *drop;
    if (reconcile) {
        const Json& merged = p->at("merged");
        // merged must hold exactly the guardian fields, and a contact cannot be reconciled with
        // itself.
        if (!exact_keys(merged, kGuardianFields) || *keep == *drop) return invalid();
        const Json& status = merged.at("status");
        if (!status.is_string() || status.get_ref<const std::string&>() != "active") return invalid();
        const Json& proof = p->at("proof");
        // A non-string proof becomes the empty text, which is not in kProofs, so it is refused.
        const std::string word = proof.is_string() ? proof.get<std::string>() : std::string();
        if (!contains(kProofs, word)) return invalid();
        for (auto member : kGuardianFields)
            if (!merged.at(member).is_null() && !within_limit(merged.at(member), member)) return invalid();
        c.plan.merged = merged;
        c.plan.proof = word;
    } else if (*keep == *drop) {
        return invalid();
    }
    // Both images are checked only after the kind's own rules, and each must describe its own id.
    if (auto images = guardian_images(*p, c.plan); !images) return Error{images.error()};
    // The keep id comes first: keeping 9 and dropping 4 gives "contacts:merge:9:4".
    c.scope_key = text::fill(reconcile ? "contacts:reconcile:{}:{}" : "contacts:merge:{}:{}", {decimal(*keep), decimal(*drop)});
    return c;
}

// The draft record's rules, in their order; the record itself is kept as text.
Result<Unit> draft_record(const Json& record, std::string_view draft_id, const std::optional<std::string>& school) {
    if (!record.is_object()) return invalid();
    // The record must have schema 1, the payload's draft id and a school that agrees with the
    // request. A string school_id must equal the context's school; any other school_id requires
    // that the context has none.
    auto schema = student_entry::json_i64(student_entry::member_or_null(record, "schema"));
    if (!schema || *schema != 1) return invalid();
    const Json& id = student_entry::member_or_null(record, "draft_id");
    if (!id.is_string() || id.get_ref<const std::string&>() != draft_id) return invalid();
    const Json& record_school = student_entry::member_or_null(record, "school_id");
    if (record_school.is_string() ? school != record_school.get<std::string>() : school.has_value()) return invalid();
    if (!positive(student_entry::member_or_null(record, "contact_id"))) return invalid();
    auto base = record.find("base");
    // base must be present, either null or an object. contact_id must be a positive id, and values
    // must pass the same checks as an upsert's values.
    if (base == record.end() || !(base->is_null() || base->is_object())) return invalid();
    auto v = values(student_entry::member_or_null(record, "values"));
    if (!v) return Error{v.error()};
    return Unit{};
}

Result<CheckedPayload> preserve(const Json& payload, const std::optional<std::string>& school) {
    const Json* p = exact_keys(payload, kPreserveKeys);
    if (!p) return invalid();
    auto id = text(*p, "draft_id");
    auto record_json = text(*p, "record_json");
    if (!id || !record_json) return invalid();
    const Json& expected = p->at("expected_record");
    // expected_record is null or a string; only a string is stored in the plan.
    if (!expected.is_null() && !expected.is_string()) return invalid();
    auto record = json_record::parse_strict(record_json.value());
    // The record is parsed and checked, but the plan keeps the original text rather than a
    // re-serialised form.
    if (!record || !valid_draft_id(id.value())) return invalid();
    if (auto checked = draft_record(record.value(), id.value(), school); !checked) return Error{checked.error()};
    CheckedPayload c;
    c.plan.draft_id = id.value();
    c.plan.record_json = std::move(record_json).value();
    if (expected.is_string()) c.plan.expected_record = expected.get<std::string>();
    c.scope_key = "contacts:draft:" + c.plan.draft_id;
    return c;
}

Result<CheckedPayload> retire(const Json& payload) {
    const Json* p = exact_keys(payload, kRetireKeys);
    if (!p) return invalid();
    auto id = text(*p, "draft_id");
    if (!id || !valid_draft_id(id.value())) return invalid();
    // Unlike preserve, retiring requires expected_record to be a string; null is refused.
    auto expected = text(*p, "expected_record");
    if (!expected) return invalid();
    CheckedPayload c;
    c.plan.draft_id = id.value();
    c.plan.expected_record = std::move(expected).value();
    c.scope_key = "contacts:draft:" + c.plan.draft_id;
    return c;
}

}  // namespace

Result<CheckedPayload> check_payload(const WriteRequest& request) {
    auto parsed = json_record::parse_strict(request.payloadJson);
    if (!parsed) return invalid();
    const Json& p = parsed.value();
    const std::string& kind = request.kind;
    // With no operation context, school is absent, so only a record without a string school_id can
    // pass preserve.
    const auto school = request.operationContext ? request.operationContext->schoolId : std::nullopt;
    Result<CheckedPayload> checked = kind == "contact_upsert"        ? upsert(p)
                                     : kind == "contact_delete"      ? remove(p)
                                     : kind == "guardians_merge"     ? merge(p, false)
                                     : kind == "guardians_reconcile" ? merge(p, true)
                                     : kind == "draft_preserve"      ? preserve(p, school)
                                     : kind == "draft_retire"        ? retire(p)
                                                                     : Result<CheckedPayload>(invalid());
    // kind is set only on success, after the checker has filled the rest of the plan.
    if (checked) checked.value().plan.kind = kind;
    return checked;
}

Result<Unit> check_context(const operation_contract::OperationContext& context, std::string_view operation_id,
                           std::string_view scope_key) {
    // The context must name this operation as its intent, carry no account and no target, have a
    // non-empty school, and name the payload's scope key as its object.
    const bool holds = context.intentId == operation_id && !context.accountId && !context.targetId &&
                       context.schoolId && !context.schoolId->empty() && context.objectId == scope_key;
    if (!holds) return code("contact_write_context_invalid");
    return Unit{};
}

}  // namespace vantrel::contact_write
