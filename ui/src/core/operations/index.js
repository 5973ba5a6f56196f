// The operation contract of the interface: contexts, settlement, draft-save proofs and the
// request hash and receipt confirmation of the receipted writers.
export { CONTEXT_FIELDS, isValidOperationContext, operationContextText, sameOperationContext } from './context.js';
export { EFFECT_OUTCOMES, EXECUTION_STATES, proofEffect, settleOperation } from './settlement.js';
export { draftSaveProof } from './draft.js';
export {
  FRAMINGS, buildWriteRequest, confirmStoredReceipt, confirmWriteReceipt, framedRequestHash, lengthFramedBytes,
  lineJoinedBytes, lineJoinedRequestHash, requestHash, settlesAsLocalCommit,
} from './writeRequest.js';
