// The interface side of a receipted write: the request hash in its two framings, the
// request record, and the confirmation of a receipt (answered, or read back from its row).
import { settleOperation } from './settlement.js';

const encoder = new TextEncoder();

function concatBytes(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Each part preceded by its length in UTF-8 bytes, in decimal, and a colon.
export function lengthFramedBytes(expectedDbPath, kind, payloadJson) {
  return concatBytes([expectedDbPath, kind, payloadJson].flatMap((part) => {
    const bytes = encoder.encode(part);
    return [encoder.encode(`${bytes.length}:`), bytes];
  }));
}

export function lineJoinedBytes(kind, payloadJson) {
  return encoder.encode(`${kind}\n${payloadJson}`);
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The hash of the task, dossier, event, timetable and contact writers.
export function framedRequestHash(expectedDbPath, kind, payloadJson) {
  return sha256Hex(lengthFramedBytes(expectedDbPath, kind, payloadJson));
}

// The hash of the student-register, document and journal writers.
export function lineJoinedRequestHash(kind, payloadJson) {
  return sha256Hex(lineJoinedBytes(kind, payloadJson));
}

export const FRAMINGS = Object.freeze({ length: 'length', line: 'line' });

export function requestHash(framing, expectedDbPath, kind, payloadJson) {
  return framing === FRAMINGS.line
    ? lineJoinedRequestHash(kind, payloadJson)
    : framedRequestHash(expectedDbPath, kind, payloadJson);
}

// True when the context may start a receipted write: it settles as an accepted local commit
// and its step is "local.commit".
export function settlesAsLocalCommit(context) {
  const settled = settleOperation(
    { context, execution: 'running', effect: 'unknown' },
    { context, execution: 'completed', proof: { kind: 'storage_committed' } },
  );
  return settled !== null && settled.effect === 'accepted' && context.step === 'local.commit';
}

// The command arguments of a write: the payload serialised once, and exactly that text hashed.
// The caller has checked its kind and `settlesAsLocalCommit(context)`.
export async function buildWriteRequest({ expectedDbPath, kind, payload, context, framing = FRAMINGS.length }) {
  const payloadJson = JSON.stringify(payload);
  return {
    expectedDbPath,
    request: {
      kind,
      payloadJson,
      requestHash: await requestHash(framing, expectedDbPath, kind, payloadJson),
      operationId: context.intentId,
      operationContext: context,
    },
  };
}

// The outcome ("accepted" or "rejected") of a receipt that answers this very request, or
// null: the receipt is then not confirmed.
export function confirmWriteReceipt({ expectedDbPath, request }, receipt) {
  if (typeof receipt !== 'object' || receipt === null) return null;
  if (receipt.kind !== request.kind || receipt.expected_db_path !== expectedDbPath ||
      receipt.operation_id !== request.operationId || receipt.request_hash !== request.requestHash) {
    return null;
  }
  const { outcome } = receipt;
  if (outcome !== 'accepted' && outcome !== 'rejected') return null;
  const settled = settleOperation(
    { context: request.operationContext, execution: 'running', effect: 'unknown' },
    {
      context: receipt.operation_context,
      execution: 'completed',
      proof: { kind: outcome === 'accepted' ? 'storage_committed' : 'storage_rejected' },
    },
  );
  return settled !== null && settled.effect === outcome ? outcome : null;
}

function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameJson(a[k], b[k]));
}

function parsed(text) {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

// A receipt row read back when the answer was lost ({request_hash, kind, context_json,
// result_json}): the stored receipt when hash, kind and context agree with the request and
// the receipt confirms, else null.
export async function confirmStoredReceipt({ expectedDbPath, request, framing = FRAMINGS.length }, row) {
  if (typeof row !== 'object' || row === null) return null;
  const hash = await requestHash(framing, expectedDbPath, request.kind, request.payloadJson);
  if (hash !== request.requestHash || row.request_hash !== hash || row.kind !== request.kind) return null;
  const context = typeof row.context_json === 'string' ? parsed(row.context_json) : { ok: false };
  if (!context.ok || !sameJson(context.value, request.operationContext)) return null;
  const receipt = typeof row.result_json === 'string' ? parsed(row.result_json) : { ok: false };
  if (!receipt.ok || confirmWriteReceipt({ expectedDbPath, request }, receipt.value) === null) return null;
  return receipt.value;
}
