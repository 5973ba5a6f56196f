// Settlement: what a piece of evidence proves about an operation and whether it may follow
// what the caller already held. Twin of the native rule, check for check.
import { isValidOperationContext, sameOperationContext } from './context.js';

export const EXECUTION_STATES = Object.freeze(['running', 'stop_requested', 'stopped', 'completed']);
export const EFFECT_OUTCOMES = Object.freeze(['not_attempted', 'rejected', 'accepted', 'unknown']);

const PROVES = Object.freeze({
  before_effect: 'not_attempted',
  protocol_rejected: 'rejected',
  storage_rejected: 'rejected',
  protocol_accepted: 'accepted',
  storage_committed: 'accepted',
  legacy_acceptance: 'accepted',
  unknown: 'unknown',
});
const BEFORE_EFFECT_REASONS = new Set(['not_dispatched', 'command_unavailable']);

const PROOFS_BY_STEP = Object.freeze({
  'smtp.send': ['protocol_accepted', 'protocol_rejected', 'legacy_acceptance', 'before_effect', 'unknown'],
  'draft.append': ['protocol_accepted', 'protocol_rejected', 'legacy_acceptance', 'before_effect', 'unknown'],
  'imap.copy': ['protocol_accepted', 'protocol_rejected', 'before_effect', 'unknown'],
  'http.exchange': ['protocol_accepted', 'protocol_rejected', 'before_effect', 'unknown'],
  'local.commit': ['storage_committed', 'storage_rejected', 'before_effect', 'unknown'],
  'appel.import': ['storage_committed', 'before_effect', 'unknown'],
  'backup.archive': ['storage_committed', 'before_effect', 'unknown'],
});

const own = (value, name) => Object.prototype.hasOwnProperty.call(value, name);
const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const nonEmptyText = (value) => typeof value === 'string' && value.length > 0;

// The outcome a proof proves, or null.
export function proofEffect(proof) {
  if (!isObject(proof) || typeof proof.kind !== 'string' || !own(PROVES, proof.kind)) return null;
  const members = Object.keys(proof).length;
  if (proof.kind === 'before_effect') {
    return members === 2 && BEFORE_EFFECT_REASONS.has(proof.reason) ? PROVES.before_effect : null;
  }
  return members === 1 ? PROVES[proof.kind] : null;
}

// {context, execution, effect} then {context, execution, proof} → the SettledOperation
// {context, execution, effect, canRetry}, or null when the evidence does not settle.
export function settleOperation(state, evidence) {
  if (!isObject(state) || !isObject(evidence)) return null;
  if (!['context', 'execution', 'effect'].every((name) => own(state, name))) return null;
  if (!['context', 'execution', 'proof'].every((name) => own(evidence, name))) return null;
  const { context } = state;
  if (!isValidOperationContext(context) || !isValidOperationContext(evidence.context)) return null;
  if (!sameOperationContext(context, evidence.context)) return null;
  const before = EXECUTION_STATES.indexOf(state.execution);
  const after = EXECUTION_STATES.indexOf(evidence.execution);
  if (before < 0 || after < 0) return null;
  if (!EFFECT_OUTCOMES.includes(state.effect)) return null;
  const effect = proofEffect(evidence.proof);
  if (effect === null) return null;
  const allowed = own(PROOFS_BY_STEP, context.step) ? PROOFS_BY_STEP[context.step] : [];
  if (!allowed.includes(evidence.proof.kind)) return null;
  if (context.step === 'draft.append' &&
      !(nonEmptyText(context.schoolId) && nonEmptyText(context.accountId) && nonEmptyText(context.targetId))) {
    return null;
  }
  if (state.effect === 'accepted' && effect !== 'accepted') return null;
  if (after < before) return null;
  const over = evidence.execution === 'stopped' || evidence.execution === 'completed';
  return {
    context: { ...context },
    execution: evidence.execution,
    effect,
    canRetry: over && (effect === 'not_attempted' || effect === 'rejected'),
  };
}
