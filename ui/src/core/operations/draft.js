// The proof with which the interface settles the answer of a draft save on the server.
const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

export function draftSaveProof(result) {
  if (!isObject(result)) return { kind: 'unknown' };
  const outcome = result.append_outcome;
  if (outcome === 'accepted') return { kind: 'protocol_accepted' };
  if (result.ok !== true && outcome === 'rejected') return { kind: 'protocol_rejected' };
  if (result.ok !== true && outcome === 'not_attempted') return { kind: 'before_effect', reason: 'not_dispatched' };
  // A native side that does not report the outcome.
  if (result.ok === true && outcome == null) return { kind: 'legacy_acceptance' };
  return { kind: 'unknown' };
}
