// The interface twin of the operation contract against the vectors the native suite runs too.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  confirmStoredReceipt, confirmWriteReceipt, draftSaveProof, framedRequestHash, isValidOperationContext,
  lengthFramedBytes, lineJoinedBytes, lineJoinedRequestHash, operationContextText, proofEffect, requestHash,
  settleOperation, settlesAsLocalCommit, buildWriteRequest,
} from '../src/core/operations/index.js';

const vectorsFile = new URL('../../tests/vectors/operation_contract.json', import.meta.url);
const raw = JSON.parse(readFileSync(vectorsFile, 'utf8'));

// Expands the vectors' two shorthands ($repeat, $context).
function expand(value) {
  if (Array.isArray(value)) return value.map(expand);
  if (typeof value !== 'object' || value === null) return value;
  if ('$repeat' in value) return value.$repeat.repeat(value.times) + (value.then ?? '');
  if ('$context' in value) {
    const context = { ...raw.bases[value.$context], ...expand(value.set ?? {}) };
    for (const name of value.drop ?? []) delete context[name];
    return context;
  }
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, expand(v)]));
}
const vectors = expand(raw);
const decoder = new TextDecoder();

test('context validity and canonical text', () => {
  for (const c of vectors.contexts) {
    assert.equal(isValidOperationContext(c.context), c.valid, c.name);
    if (c.canonical !== undefined) assert.equal(operationContextText(c.context), c.canonical, c.name);
  }
});

test('proof outcomes', () => {
  for (const c of vectors.proofs) assert.equal(proofEffect(c.proof), c.outcome, JSON.stringify(c.proof));
});

test('execution never goes back', () => {
  const context = raw.bases.commit;
  for (const c of vectors.executionTransitions.cases) {
    const settled = settleOperation(
      { context, execution: c.from, effect: 'unknown' },
      { context, execution: c.to, proof: { kind: 'storage_committed' } },
    );
    assert.equal(settled?.effect ?? null, c.settles ? 'accepted' : null, `${c.from} → ${c.to}`);
    if (settled) assert.equal(settled.execution, c.to);
  }
});

test('settlement cases and the retry rule', () => {
  for (const c of vectors.settlement) {
    const settled = settleOperation(c.state, c.evidence);
    assert.equal(settled?.effect ?? null, c.outcome, c.name);
    if (settled) {
      assert.equal(settled.canRetry, c.canRetry, c.name);
      assert.deepEqual(settled.context, c.state.context, c.name);
      assert.notEqual(settled.context, c.state.context, `${c.name}: the context is a copy`);
    }
  }
});

test('draft-save proofs settle a draft append', () => {
  const context = raw.bases.draft;
  for (const c of vectors.draftSaveProofs) {
    const proof = draftSaveProof(c.result);
    assert.deepEqual(proof, c.proof, JSON.stringify(c.result));
    const settled = settleOperation(
      { context, execution: 'running', effect: 'unknown' },
      { context, execution: 'completed', proof },
    );
    assert.equal(settled?.effect, c.outcome, JSON.stringify(c.result));
    assert.equal(settled?.canRetry, c.canRetry, JSON.stringify(c.result));
  }
});

test('request hashes in both framings', async () => {
  for (const c of vectors.requestHashes) {
    const framed = c.framing === 'line'
      ? lineJoinedBytes(c.kind, c.payloadJson)
      : lengthFramedBytes(c.expectedDbPath, c.kind, c.payloadJson);
    assert.equal(decoder.decode(framed), c.framed);
    assert.equal(await requestHash(c.framing, c.expectedDbPath, c.kind, c.payloadJson), c.hash, c.framed);
  }
  assert.equal(await framedRequestHash('sqlite:/d/vantrel.db', 'create', '{}'), vectors.requestHashes[0].hash);
  assert.equal(await lineJoinedRequestHash('create', '{}'), vectors.requestHashes[5].hash);
});

// A request, the receipt the native writer answers for it, and its stored row.
async function exchange() {
  const context = { ...raw.bases.commit };
  assert.ok(settlesAsLocalCommit(context));
  const sent = await buildWriteRequest({ expectedDbPath: 'sqlite:/d/vantrel.db', kind: 'create', payload: { title: 'Réunion' }, context });
  const receipt = {
    operation_id: sent.request.operationId,
    request_hash: sent.request.requestHash,
    kind: 'create',
    operation_context: { ...context },
    expected_db_path: sent.expectedDbPath,
    outcome: 'accepted',
    result: { id: 't-1' },
  };
  const row = {
    request_hash: sent.request.requestHash,
    kind: 'create',
    context_json: operationContextText(context),
    result_json: JSON.stringify(receipt),
  };
  return { context, sent, receipt, row };
}

test('a write request hashes the payload text it carries', async () => {
  const { sent, context } = await exchange();
  assert.equal(sent.request.payloadJson, '{"title":"Réunion"}');
  assert.equal(sent.request.operationId, context.intentId);
  assert.equal(sent.request.requestHash, await framedRequestHash('sqlite:/d/vantrel.db', 'create', '{"title":"Réunion"}'));
  assert.equal(settlesAsLocalCommit({ ...context, step: 'backup.archive' }), false);
  assert.equal(settlesAsLocalCommit({ ...context, schoolId: '' }), false);
});

test('receipt confirmation', async () => {
  const { sent, receipt } = await exchange();
  assert.equal(confirmWriteReceipt(sent, receipt), 'accepted');
  assert.equal(confirmWriteReceipt(sent, { ...receipt, outcome: 'rejected', result: { reason: 'stale' } }), 'rejected');
  const refused = [
    { ...receipt, kind: 'update' },
    { ...receipt, expected_db_path: 'sqlite:/e/vantrel.db' },
    { ...receipt, operation_id: 'op-2' },
    { ...receipt, request_hash: receipt.request_hash.toUpperCase() },
    { ...receipt, outcome: 'unknown' },
    { ...receipt, operation_context: { ...receipt.operation_context, generation: 'op-2' } },
    { ...receipt, operation_context: null },
    null,
  ];
  for (const r of refused) assert.equal(confirmWriteReceipt(sent, r), null, JSON.stringify(r));
});

test('a stored receipt row read back after a lost answer', async () => {
  const { sent, receipt, row } = await exchange();
  assert.deepEqual(await confirmStoredReceipt(sent, row), receipt);
  // Context compared as a parsed value: member order does not matter.
  const reordered = JSON.stringify(Object.fromEntries(Object.entries(JSON.parse(row.context_json)).reverse()));
  assert.deepEqual(await confirmStoredReceipt(sent, { ...row, context_json: reordered }), receipt);
  const refused = [
    { ...row, request_hash: 'x' },
    { ...row, kind: 'update' },
    { ...row, context_json: operationContextText({ ...sent.request.operationContext, ownerId: 'other' }) },
    { ...row, context_json: 'not json' },
    { ...row, result_json: '{' },
    { ...row, result_json: JSON.stringify({ ...receipt, outcome: 'unknown' }) },
  ];
  for (const r of refused) assert.equal(await confirmStoredReceipt(sent, r), null, JSON.stringify(r));
  // A request whose payload text was changed after hashing does not confirm its row.
  const tampered = { ...sent, request: { ...sent.request, payloadJson: '{"title":"Autre"}' } };
  assert.equal(await confirmStoredReceipt(tampered, row), null);
});
