// The contact writer's requests checked before any database is opened, and turned into the
// plan of the change: the payload of each of the six kinds (members, identifiers, row images,
// contact values, merged values, draft records), then the writer's rules on the context.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operation_contract/write_request.hpp"
#include "util/result.hpp"

namespace vantrel::contact_write {

using Json = nlohmann::json;

inline constexpr std::array<std::string_view, 6> kKinds = {"contact_upsert",      "contact_delete", "guardians_merge",
                                                          "guardians_reconcile", "draft_preserve", "draft_retire"};
inline constexpr size_t kLargestPayload = 1048576;
inline constexpr size_t kLongestText = 20000;
inline constexpr size_t kLongestNotes = 1000000;

// The change a request asks for; which fields are set depends on `kind`.
struct Plan {
    std::string kind;
    int64_t id = 0;                     // contact_upsert (0: a new contact), contact_delete
    std::optional<Json> expected;       // the row the caller saw (absent for a new contact)
    Json values;                        // contact_upsert: the eight contact values
    int64_t keep_id = 0, drop_id = 0;   // guardian kinds
    Json keep_expected, drop_expected;
    Json merged;                        // guardians_reconcile: the 21 values the caller expects
    std::string proof;
    std::string draft_id, record_json;  // draft kinds
    std::optional<std::string> expected_record;
};

// A payload read into its plan, and the scope key the context's `objectId` must equal.
struct CheckedPayload {
    Plan plan;
    std::string scope_key;
};

// The payload of `request.kind` (already one of the six). Error: "contact_write_invalid_payload".
Result<CheckedPayload> check_payload(const operation_contract::WriteRequest& request);

// The writer's own rules on a context that settles as a local commit: the operation's intent,
// no account and no target, a school, and the scope key. Error: "contact_write_context_invalid".
Result<Unit> check_context(const operation_contract::OperationContext& context, std::string_view operation_id,
                           std::string_view scope_key);

// The checking pieces, shared with the effect and the guardian rules.
Error invalid();
// The object when it has exactly these members, else nothing.
const Json* exact_keys(const Json& value, std::span<const std::string_view> names);
Result<std::string> text(const Json& object, std::string_view member);
// The member's string, or the empty text.
std::string field(const Json& object, std::string_view member);
// A JSON integer from 1 to 2^53 - 1.
std::optional<int64_t> positive(const Json& value);
// 1 to 200 ASCII letters, digits and "-".
bool valid_draft_id(std::string_view id);
// A row image of contact `id`: the 25 members, `id` the same integer.
Result<Json> image(const Json& value, int64_t id);
// Contact values: the eight members within the text limits, `kind` null or a known kind.
Result<Json> values(const Json& value);

}  // namespace vantrel::contact_write
