// The request of a receipted writer, its request hash in the two framings, and the receipt
// that is stored with the change and answered again on replay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operation_contract/context.hpp"
#include "util/result.hpp"

namespace vantrel::operation_contract {

// Whether a writer accepts a request without context (`operationContext` null).
enum class ContextRule { Required, Nullable };

struct WriteRequest {
    std::string kind;
    std::string payloadJson;
    std::string requestHash;
    std::string operationId;
    std::optional<OperationContext> operationContext;

    // Exactly the five members (none unknown, missing, or twice when read from text), or an
    // array of the five values in this order.
    static Result<WriteRequest> from_json_value(const Json& value, ContextRule rule = ContextRule::Required);
    static Result<WriteRequest> from_json_text(std::string_view text, ContextRule rule = ContextRule::Required);
};

// Command-argument decoding of a request whose context is required; a refusal throws
// json_record::ShapeError.
void from_json(const Json& j, WriteRequest& request);
// The same for the writers that also take a request without context.
struct WriteRequestWithOptionalContext : WriteRequest {};
void from_json(const Json& j, WriteRequestWithOptionalContext& request);

enum class RequestFraming {
    LengthFramed,  // "{bytes}:{expectedDbPath}{bytes}:{kind}{bytes}:{payloadJson}"
    LineJoined,    // "{kind}\n{payloadJson}"
};

// SHA-256 of the framed request, as 64 lower-case hexadecimal digits.
std::string length_framed_request_hash(std::string_view expected_db_path, std::string_view kind,
                                       std::string_view payload_json);
std::string line_joined_request_hash(std::string_view kind, std::string_view payload_json);
std::string request_hash(RequestFraming framing, std::string_view expected_db_path, std::string_view kind,
                         std::string_view payload_json);

// The request's bounds: an operation id of 1 to 200 bytes and, when the writer has a limit,
// a payload text of at most `largest_payload` bytes.
constexpr size_t kLongestOperationId = 200;
bool within_bounds(const WriteRequest& request, std::optional<size_t> largest_payload);

// True when the context settles as an accepted local commit and its step is "local.commit".
bool settles_as_local_commit(const OperationContext& context);

// The receipt of the task, dossier, event, timetable and contact writers: seven members in
// this order. `outcome` is "accepted" or "rejected" in every receipt the writers store.
struct WriteReceipt {
    std::string operation_id;
    std::string request_hash;
    std::string kind;
    std::optional<OperationContext> operation_context;  // null only for writers that take none
    std::string expected_db_path;
    std::string outcome;
    nlohmann::ordered_json result;

    nlohmann::ordered_json to_ordered_json() const;
    // Strict reading of the seven members; `result` is any JSON value.
    static Result<WriteReceipt> from_json_value(const nlohmann::ordered_json& value);
    static Result<WriteReceipt> from_json_text(std::string_view text);

    bool operator==(const WriteReceipt&) const = default;
};

void to_json(Json& j, const WriteReceipt& receipt);

}  // namespace vantrel::operation_contract
