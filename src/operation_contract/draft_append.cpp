// The draft save's checks of its operation context, before any APPEND is tried.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "operation_contract/context.hpp"
#include "util/strict_json.hpp"

namespace vantrel::operation_contract {

namespace {
// The proof with which the interface settles a draft save that reported `outcome`.
Json draft_save_proof(EffectOutcome outcome) {
    // Each outcome maps to the one proof kind that proves it in the settlement table; NotAttempted
    // also needs a reason, because proof_effect takes before_effect only as exactly a kind and a
    // reason of not_dispatched or command_unavailable.
    switch (outcome) {
        case EffectOutcome::NotAttempted: return Json{{"kind", "before_effect"}, {"reason", "not_dispatched"}};
        case EffectOutcome::Rejected: return Json{{"kind", "protocol_rejected"}};
        case EffectOutcome::Accepted: return Json{{"kind", "protocol_accepted"}};
        // Unknown, and any value outside the four named ones, falls out of the switch to the
        // unknown proof.
        case EffectOutcome::Unknown: break;
    }
    return Json{{"kind", "unknown"}};
}

// The address as the interface writes it into `accountId`: Unicode white space removed from
// both ends, then full Unicode lower-casing. Nothing when the text is not valid UTF-8.
std::optional<std::string> normalised_address(std::string_view email) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // The first pass only measures. With a null buffer, ICU reports the needed UTF-16 length and
    // sets U_BUFFER_OVERFLOW_ERROR, which is expected here; any other failure, such as ill-formed
    // UTF-8, gives nothing.
    u_strFromUTF8(nullptr, 0, &units, email.data(), static_cast<int32_t>(email.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    // One unit more than measured, so the converted text and its terminator both fit.
    std::vector<UChar> wide(static_cast<size_t>(units) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), units + 1, &units, email.data(), static_cast<int32_t>(email.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;

    int32_t begin = 0, end = units;
    auto code_point_at = [&](int32_t i, int32_t& next) {
        UChar32 c;
        next = i;
        U16_NEXT(wide.data(), next, units, c);
        return c;
    };
    while (begin < end) {
        int32_t next;
        if (!u_isUWhiteSpace(code_point_at(begin, next))) break;
        begin = next;
    }
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // U16_PREV steps end back over one code point without crossing begin; an all-white-space
        // address ends with begin == end, an empty range that lowers to empty text.
        U16_PREV(wide.data(), begin, prev, c);
        if (!u_isUWhiteSpace(c)) break;
        end = prev;
    }

    status = U_ZERO_ERROR;
    // The empty locale string selects the root locale, so lowering does not depend on the process
    // locale; as with the UTF-8 reading, the length is measured first and the text written second.
    int32_t lowered = u_strToLower(nullptr, 0, wide.data() + begin, end - begin, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::vector<UChar> lower(static_cast<size_t>(lowered) + 1);
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), lowered + 1, wide.data() + begin, end - begin, "", &status);
    if (U_FAILURE(status)) return std::nullopt;

    status = U_ZERO_ERROR;
    int32_t bytes = 0;
    // Back to UTF-8 by the same measure-then-write pattern; the string is sized one byte over and
    // then cut to the reported length, dropping the terminator.
    u_strToUTF8(nullptr, 0, &bytes, lower.data(), lowered, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<size_t>(bytes) + 1, '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes + 1, &bytes, lower.data(), lowered, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(bytes));
    return out;
}

// `targetId` read as, in its entirety, a JSON array of strings.
std::optional<std::vector<std::string>> target_strings(const std::optional<std::string>& target) {
    // No targetId, text that strict_json::parse_bounded refuses, a non-array, or any non-string
    // element all give nothing, so the caller refuses each of these alike.
    if (!target) return std::nullopt;
    auto read = strict_json::parse_bounded(*target);
    if (!read || !read.value().is_array()) return std::nullopt;
    const Json& parsed = read.value();
    std::vector<std::string> out;
    for (const auto& element : parsed) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}
}  // namespace

// Settles a pretend run: the state holds Running with an unknown effect, and the evidence holds
// Completed with the draft save's proof for outcome. E.g. Rejected gives protocol_rejected, which
// proves Rejected and is allowed for draft.append, so the check holds when the context is valid
// and its schoolId, accountId and targetId are non-empty.
bool OperationContext::settles_append(EffectOutcome outcome) const {
    Json context = to_json_value();
    auto settled = settle_operation(operation_state(context, ExecutionState::Running, EffectOutcome::Unknown),
                                    operation_evidence(context, ExecutionState::Completed, draft_save_proof(outcome)));
    return settled == outcome;
}

bool OperationContext::validates_draft(std::string_view draft_id, std::string_view email,
                                       std::string_view drafts_folder) const {
    auto target = target_strings(targetId);
    if (!target) return false;
    if (step != "draft.append") return false;
    if (!valid_context(to_json_value())) return false;
    if (!schoolId || schoolId->empty()) return false;
    auto address = normalised_address(email);
    // accountId must equal the trimmed, lower-cased address byte for byte; an email that is not
    // valid UTF-8 refuses.
    if (!accountId || !address || *accountId != *address) return false;
    if (intentId != draft_id || objectId != draft_id) return false;
    // targetId must be a two-string array whose first string is the Drafts folder; the second
    // string is not checked here.
    if (target->size() != 2 || (*target)[0] != drafts_folder) return false;
    // Every outcome the save may report is tried, so a context that would leave any report
    // unsettled is refused before the APPEND rather than after it.
    for (auto outcome : {EffectOutcome::Accepted, EffectOutcome::Rejected, EffectOutcome::NotAttempted, EffectOutcome::Unknown})
        if (!settles_append(outcome)) return false;
    return true;
}

}  // namespace vantrel::operation_contract
