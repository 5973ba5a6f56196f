/*
 * Reads writer requests and stored receipts strictly from JSON, and computes the request hash. A
 * request comes either from an object with exactly the five members or from an array of the five
 * values, which is rekeyed by field order and then checked the same way. The strings are read
 * first, then the context, which the Nullable rule lets be null. The hash either frames the
 * expected database path, kind and payload with their decimal byte lengths, or joins kind and
 * payload with a newline. Receipts are written in a fixed member order and read back from text
 * that is parsed twice: once to check it, once to keep the member order of `result`.
 */
#include "operation_contract/write_request.hpp"

#include <array>

#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/strict_json.hpp"

namespace vantrel::operation_contract {

namespace {
// The position of each name is the array index that from_json_value maps to it, so an array must
// follow exactly this order.
constexpr std::array<std::string_view, 5> kRequestFields = {"kind", "payloadJson", "requestHash", "operationId",
                                                           "operationContext"};
// The only members a receipt may have; to_ordered_json writes them in this same order.
constexpr std::array<std::string_view, 7> kReceiptFields = {
    "operation_id", "request_hash", "kind", "operation_context", "expected_db_path", "outcome", "result"};

std::string sha256_hex(std::string_view bytes) { return text::hex_lower(text::sha256(bytes)); }

// Each part gets its decimal byte length and a colon in front, so parts cannot run into each
// other: "ab" then "c" frames as "2:ab1:c", while "a" then "bc" frames as "1:a2:bc".
void append_framed(std::string& out, std::string_view part) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
}

// Reads named string members into their places; the first failure wins.
template <size_t N>
Result<Unit> read_strings(const Json& value, const std::array<std::pair<const char*, std::string*>, N>& members) {
    // A target is written only once its member has read as a string, and the first failure returns
    // at once. Both callers check the members with exact_members beforehand, so `at` finds each
    // name.
    for (const auto& [name, target] : members) {
        auto r = json_record::string_value(value.at(name));
        if (!r) return Error{r.error()};
        *target = std::move(r).value();
    }
    return Unit{};
}
}  // namespace

Result<WriteRequest> WriteRequest::from_json_value(const Json& given, ContextRule rule) {
    // The five values in field order are the same request.
    Json keyed;
    // Array form: the length must be exactly five, and each element is keyed by the field name at
    // its index, so [k, p, h, id, ctx] reads like the object form.
    if (given.is_array()) {
        if (given.size() != kRequestFields.size())
            return err("invalid length " + std::to_string(given.size()) + ", expected struct WriteRequest with 5 elements");
        for (size_t i = 0; i < kRequestFields.size(); ++i) keyed[std::string(kRequestFields[i])] = given[i];
    }
    const Json& value = given.is_array() ? keyed : given;
    // Refuses unknown or missing members before any value is read.
    auto members = json_record::exact_members(value, kRequestFields, "WriteRequest");
    if (!members) return Error{members.error()};
    WriteRequest request;
    auto strings = read_strings<4>(value, {{{"kind", &request.kind},
                                                  {"payloadJson", &request.payloadJson},
                                                  {"requestHash", &request.requestHash},
                                                  {"operationId", &request.operationId}}});
    if (!strings) return Error{strings.error()};
    const Json& context = value.at("operationContext");
    // A null context is accepted only under Nullable and leaves operationContext empty. Under
    // Required, null goes to OperationContext::from_json_value, and its refusal is what is
    // returned.
    if (context.is_null() && rule == ContextRule::Nullable) return request;
    auto read = OperationContext::from_json_value(context);
    if (!read) return Error{read.error()};
    request.operationContext = std::move(read).value();
    return request;
}

Result<WriteRequest> WriteRequest::from_json_text(std::string_view text, ContextRule rule) {
    // A parse error is returned as it is, before any shape check.
    auto parsed = json_record::parse_strict(text);
    if (!parsed) return Error{parsed.error()};
    return from_json_value(parsed.value(), rule);
}

// Adapter for nlohmann decoding: a refused request becomes a thrown ShapeError that carries the
// refusal message.
void from_json(const Json& j, WriteRequest& request) {
    auto r = WriteRequest::from_json_value(j, ContextRule::Required);
    if (!r) throw json_record::ShapeError{r.error()};
    request = std::move(r).value();
}

void from_json(const Json& j, WriteRequestWithOptionalContext& request) {
    auto r = WriteRequest::from_json_value(j, ContextRule::Nullable);
    if (!r) throw json_record::ShapeError{r.error()};
    // Assigns through the base class, so only the WriteRequest part of the target is replaced.
    static_cast<WriteRequest&>(request) = std::move(r).value();
}

std::string length_framed_request_hash(std::string_view expected_db_path, std::string_view kind,
                                       std::string_view payload_json) {
    std::string framed;
    // The extra 24 bytes are room for the three length prefixes and their colons; they only size
    // the buffer.
    framed.reserve(expected_db_path.size() + kind.size() + payload_json.size() + 24);
    append_framed(framed, expected_db_path);
    append_framed(framed, kind);
    append_framed(framed, payload_json);
    return sha256_hex(framed);
}

std::string line_joined_request_hash(std::string_view kind, std::string_view payload_json) {
    std::string joined;
    joined.reserve(kind.size() + payload_json.size() + 1);
    // Kind "a" with payload "b" hashes the three bytes "a\nb".
    joined.append(kind).append("\n").append(payload_json);
    return sha256_hex(joined);
}

std::string request_hash(RequestFraming framing, std::string_view expected_db_path, std::string_view kind,
                         std::string_view payload_json) {
    // Any framing other than LengthFramed joins with a newline, and that hash leaves
    // expected_db_path out.
    return framing == RequestFraming::LengthFramed ? length_framed_request_hash(expected_db_path, kind, payload_json)
                                                   : line_joined_request_hash(kind, payload_json);
}

bool within_bounds(const WriteRequest& request, std::optional<size_t> largest_payload) {
    // The size is counted in bytes, so an id must be 1 to 200 bytes long.
    if (request.operationId.empty() || request.operationId.size() > kLongestOperationId) return false;
    // With no limit every payload passes; a limit of 0 admits only an empty payload text.
    return !largest_payload || request.payloadJson.size() <= *largest_payload;
}

bool settles_as_local_commit(const OperationContext& context) {
    // Builds a running state whose effect is unknown and a completion whose proof is
    // "storage_committed", both under this context, and asks settle_operation whether they settle
    // as accepted. The step must also be exactly "local.commit".
    Json ctx = context.to_json_value();
    auto settled = settle_operation(operation_state(ctx, ExecutionState::Running, EffectOutcome::Unknown),
                                    operation_evidence(ctx, ExecutionState::Completed, Json{{"kind", "storage_committed"}}));
    return settled == EffectOutcome::Accepted && context.step == "local.commit";
}

nlohmann::ordered_json WriteReceipt::to_ordered_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["operation_id"] = operation_id;
    j["request_hash"] = request_hash;
    j["kind"] = kind;
    // A missing context is written as JSON null, which from_json_value reads back as no context.
    j["operation_context"] = operation_context ? operation_context->to_ordered_json() : nlohmann::ordered_json();
    j["expected_db_path"] = expected_db_path;
    j["outcome"] = outcome;
    j["result"] = result;
    return j;
}

Result<WriteReceipt> WriteReceipt::from_json_value(const nlohmann::ordered_json& value) {
    // Member names and types are checked on a plain copy; `result` keeps its member order.
    Json plain = value;
    auto members = json_record::exact_members(plain, kReceiptFields, "WriteReceipt");
    if (!members) return Error{members.error()};
    WriteReceipt receipt;
    auto strings = read_strings<5>(plain, {{{"operation_id", &receipt.operation_id},
                                                  {"request_hash", &receipt.request_hash},
                                                  {"kind", &receipt.kind},
                                                  {"expected_db_path", &receipt.expected_db_path},
                                                  {"outcome", &receipt.outcome}}});
    if (!strings) return Error{strings.error()};
    // Null means no context; any other value must read as a valid OperationContext.
    if (const Json& context = plain.at("operation_context"); !context.is_null()) {
        auto read = OperationContext::from_json_value(context);
        if (!read) return Error{read.error()};
        receipt.operation_context = std::move(read).value();
    }
    // Taken from the ordered value, so the member order of `result` survives a write and a read.
    receipt.result = value.at("result");
    return receipt;
}

void to_json(Json& j, const WriteReceipt& receipt) { j = Json(receipt.to_ordered_json()); }

Result<WriteReceipt> WriteReceipt::from_json_text(std::string_view text) {
    auto checked = json_record::parse_strict(text);  // refuses a member named twice
    if (!checked) return Error{checked.error()};
    // Only this second, ordered parse supplies the value that is read; the strict parse above only
    // checks the text.
    auto ordered = strict_json::parse_bounded<nlohmann::ordered_json>(text);
    if (!ordered) return Error{ordered.error()};
    // Any nlohmann exception thrown while the members are read is returned as an error carrying
    // its message, instead of escaping.
    try {
        return from_json_value(ordered.value());
    } catch (const nlohmann::ordered_json::exception& e) {
        return err(e.what());
    }
}

}  // namespace vantrel::operation_contract
