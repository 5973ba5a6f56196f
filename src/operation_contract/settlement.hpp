// Settlement: what a piece of evidence proves about an operation, and whether it may follow
// what the caller already held. A pure function of two JSON records, shared rule for rule
// with the interface (ui/src/core/operations/settlement.js).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::operation_contract {

using Json = nlohmann::json;

// Ranked in this order: running 0, stop_requested 1, stopped 2, completed 3.
enum class ExecutionState { Running, StopRequested, Stopped, Completed };
enum class EffectOutcome { NotAttempted, Rejected, Accepted, Unknown };

std::string_view execution_text(ExecutionState state);
std::optional<ExecutionState> execution_from_text(std::string_view text);
std::string_view outcome_text(EffectOutcome outcome);
std::optional<EffectOutcome> outcome_from_text(std::string_view text);

void to_json(Json& j, EffectOutcome outcome);
void from_json(const Json& j, EffectOutcome& outcome);

// The outcome a proof proves, or nothing for anything that is not a valid proof.
std::optional<EffectOutcome> proof_effect(const Json& proof);

// The outcome that `evidence` ({context, execution, proof}) settles for `state`
// ({context, execution, effect}), or nothing when it does not settle.
std::optional<EffectOutcome> settle_operation(const Json& state, const Json& evidence);

// The two records of one transition: {context, execution, effect} and {context, execution, proof}.
Json operation_state(const Json& context, ExecutionState execution, EffectOutcome effect);
Json operation_evidence(const Json& context, ExecutionState execution, const Json& proof);

}  // namespace vantrel::operation_contract
