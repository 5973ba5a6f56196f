/*
 * Settles a user operation. From a stored state (context, execution, held effect) and fresh
 * evidence (context, execution, proof), settle_operation decides which effect outcome, if any, the
 * evidence proves. Text tables turn the two enums into their JSON words and back. proof_effect
 * maps a strictly shaped proof object to the outcome its kind proves, and a per-step table limits
 * which proof kinds each step may use. operation_state and operation_evidence build the two
 * objects in exactly the shape settle_operation reads.
 */
#include "operation_contract/settlement.hpp"

#include <array>
#include <initializer_list>

#include "util/json_record.hpp"
#include "operation_contract/context.hpp"

namespace vantrel::operation_contract {

namespace {
// Index i is read as enum value i in both directions, so these orders must follow ExecutionState
// and EffectOutcome; the no-going-back check in settle_operation relies on running through
// completed being ascending.
constexpr std::array<std::string_view, 4> kExecutions = {"running", "stop_requested", "stopped", "completed"};
constexpr std::array<std::string_view, 4> kOutcomes = {"not_attempted", "rejected", "accepted", "unknown"};

template <class E, size_t N>
std::optional<E> from_texts(const std::array<std::string_view, N>& texts, std::string_view text) {
    // A linear search; an unknown word gives nothing rather than a default.
    for (size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

template <class E>
std::optional<E> member_text(const Json& record, const char* name, std::optional<E> (*read)(std::string_view)) {
    auto it = record.find(name);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return read(it->get_ref<const std::string&>());
}

struct ProofKind {
    std::string_view kind;
    EffectOutcome proves;
};
// Several kinds can prove the same outcome, e.g. storage_committed and protocol_accepted both
// prove Accepted; which of them a step may use is decided by kStepProofs.
constexpr ProofKind kProofKinds[] = {
    {"before_effect", EffectOutcome::NotAttempted},   {"protocol_rejected", EffectOutcome::Rejected},
    {"storage_rejected", EffectOutcome::Rejected},    {"protocol_accepted", EffectOutcome::Accepted},
    {"storage_committed", EffectOutcome::Accepted},   {"legacy_acceptance", EffectOutcome::Accepted},
    {"unknown", EffectOutcome::Unknown},
};

struct StepProofs {
    std::string_view step;
    std::initializer_list<std::string_view> kinds;
};
const StepProofs kStepProofs[] = {
    {"smtp.send", {"protocol_accepted", "protocol_rejected", "legacy_acceptance", "before_effect", "unknown"}},
    {"draft.append", {"protocol_accepted", "protocol_rejected", "legacy_acceptance", "before_effect", "unknown"}},
    {"imap.copy", {"protocol_accepted", "protocol_rejected", "before_effect", "unknown"}},
    {"http.exchange", {"protocol_accepted", "protocol_rejected", "before_effect", "unknown"}},
    {"local.commit", {"storage_committed", "storage_rejected", "before_effect", "unknown"}},
    {"appel.import", {"storage_committed", "before_effect", "unknown"}},
    {"backup.archive", {"storage_committed", "before_effect", "unknown"}},
};

// A step absent from kStepProofs allows no kind, so its operations never settle.
bool kind_allowed(std::string_view step, std::string_view kind) {
    for (const auto& s : kStepProofs)
        if (s.step == step)
            for (auto k : s.kinds)
                if (k == kind) return true;
    return false;
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }
}  // namespace

std::string_view execution_text(ExecutionState state) { return kExecutions[static_cast<size_t>(state)]; }
std::optional<ExecutionState> execution_from_text(std::string_view text) {
    return from_texts<ExecutionState>(kExecutions, text);
}
std::string_view outcome_text(EffectOutcome outcome) { return kOutcomes[static_cast<size_t>(outcome)]; }
std::optional<EffectOutcome> outcome_from_text(std::string_view text) {
    return from_texts<EffectOutcome>(kOutcomes, text);
}

void to_json(Json& j, EffectOutcome outcome) { j = std::string(outcome_text(outcome)); }

void from_json(const Json& j, EffectOutcome& outcome) {
    auto read = j.is_string() ? outcome_from_text(j.get_ref<const std::string&>()) : std::nullopt;
    if (!read) throw json_record::ShapeError{"unknown variant " + j.dump() +
                                             ", expected one of `not_attempted`, `rejected`, `accepted`, `unknown`"};
    outcome = *read;
}

std::optional<EffectOutcome> proof_effect(const Json& proof) {
    if (!proof.is_object()) return std::nullopt;
    auto kind = proof.find("kind");
    if (kind == proof.end() || !kind->is_string()) return std::nullopt;
    const auto& name = kind->get_ref<const std::string&>();
    for (const auto& k : kProofKinds) {
        if (k.kind != name) continue;
        // before_effect must hold exactly kind and reason, with reason one of the two listed;
        // every other kind must be the kind member alone, so {kind: unknown, note: x} gives
        // nothing.
        if (name == "before_effect") {
            auto reason = proof.find("reason");
            if (proof.size() != 2 || reason == proof.end() || !reason->is_string()) return std::nullopt;
            const auto& r = reason->get_ref<const std::string&>();
            if (r != "not_dispatched" && r != "command_unavailable") return std::nullopt;
        } else if (proof.size() != 1) {
            return std::nullopt;
        }
        return k.proves;
    }
    return std::nullopt;
}

std::optional<EffectOutcome> settle_operation(const Json& state, const Json& evidence) {
    if (!state.is_object() || !evidence.is_object()) return std::nullopt;
    auto state_context = state.find("context");
    auto evidence_context = evidence.find("context");
    if (state_context == state.end() || evidence_context == evidence.end()) return std::nullopt;
    if (!valid_context(*state_context) || !valid_context(*evidence_context)) return std::nullopt;
    // Both contexts must be valid and equal as JSON values, so evidence cannot settle another
    // operation.
    if (*state_context != *evidence_context) return std::nullopt;

    auto before = member_text<ExecutionState>(state, "execution", execution_from_text);
    auto after = member_text<ExecutionState>(evidence, "execution", execution_from_text);
    if (!before || !after) return std::nullopt;
    auto held = member_text<EffectOutcome>(state, "effect", outcome_from_text);
    if (!held) return std::nullopt;

    auto proof = evidence.find("proof");
    if (proof == evidence.end()) return std::nullopt;
    auto proved = proof_effect(*proof);
    if (!proved) return std::nullopt;

    const Json& ctx = *state_context;
    // These at() reads expect the context valid_context accepted to carry a string step;
    // proof_effect has already required the proof's kind to be a string.
    const auto& step = ctx.at("step").get_ref<const std::string&>();
    if (!kind_allowed(step, proof->at("kind").get_ref<const std::string&>())) return std::nullopt;
    // A draft append settles only when schoolId, accountId and targetId are non-empty strings; a
    // null member fails the check.
    if (step == "draft.append" &&
        !(non_empty_text(ctx.at("schoolId")) && non_empty_text(ctx.at("accountId")) && non_empty_text(ctx.at("targetId"))))
        return std::nullopt;
    // An effect already held as accepted can only be confirmed, never turned into another outcome;
    // any other held effect can move to whatever is proved.
    if (*held == EffectOutcome::Accepted && *proved != EffectOutcome::Accepted) return std::nullopt;
    // Execution may stay or move forward from running to completed but never back: a completed
    // state with running evidence gives nothing.
    if (static_cast<int>(*after) < static_cast<int>(*before)) return std::nullopt;
    return proved;
}

Json operation_state(const Json& context, ExecutionState execution, EffectOutcome effect) {
    // Builds the state object with the member names settle_operation looks up.
    return Json{{"context", context}, {"execution", execution_text(execution)}, {"effect", outcome_text(effect)}};
}

Json operation_evidence(const Json& context, ExecutionState execution, const Json& proof) {
    return Json{{"context", context}, {"execution", execution_text(execution)}, {"proof", proof}};
}

}  // namespace vantrel::operation_contract
