// Whether a request of the student register is well formed, decided without the database or
// the clock: its context authorises a local commit of exactly this row, and its payload has
// the members and values its kind requires. The first failing check gives the code.
#pragma once

#include <string_view>

#include "operation_contract/write_request.hpp"
#include "register/student_entry/catalogue.hpp"

namespace vantrel::student_entry {

// The nine kinds, in the order they are compared.
inline constexpr std::string_view kRowApply = "row_apply";
inline constexpr std::string_view kDraftPreserve = "draft_preserve";
inline constexpr std::string_view kDraftRetire = "draft_retire";

bool is_roster_kind(std::string_view kind);
bool is_draft_kind(std::string_view kind);

// The longest payload text (16 MiB).
inline constexpr size_t kLargestPayload = 16777216;

// The writer's own rules once the bounds, the hash and the settlement of the context have
// passed: the context names this operation as a local commit of a school's row (no account,
// no target), then the payload is parsed and checked for its kind. Result: the payload.
Result<Json> validate_context_and_payload(const operation_contract::WriteRequest& request);

// The consistency of one pupil line ("row_apply"): its mutations stay within the pupil's
// line, every existing row they touch or name has a baseline, and rows are created before
// anything refers to them.
Result<Unit> validate_row_plan(const Json& payload);

// The payload of a roster kind and the baselines that kind must carry.
Result<Unit> validate_roster(std::string_view kind, const Json& payload);

// An identifier of the roster payloads: a JSON integer from 1 to 2^53 - 1.
std::optional<int64_t> identifier(const Json& value);

}  // namespace vantrel::student_entry
