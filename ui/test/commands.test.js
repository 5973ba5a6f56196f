import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  configureCommands, GUARDED_COMMANDS, invokeCommand, invokeGuarded, invokeResult, isCommandMissing,
  isShowcaseDatabase, isShowcaseDatabaseSafe,
} from '../src/core/commands.js';
import { carryReported, isReported, isShowcaseOfflineError, markReported, ShowcaseOfflineError, AppError, isAppError } from '../src/core/errors.js';
import { createFailureThrottle } from '../src/core/failureThrottle.js';

function bridge(settings = {}) {
  const calls = [];
  configureCommands({
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'boom') throw 'Échec natif';
      return { cmd };
    },
    readSetting: async (key) => {
      if (settings.fail) throw new Error('base fermée');
      return settings[key] ?? null;
    },
  });
  return calls;
}

test('invokeGuarded refuses every network command in the demonstration school but imap_idle_stop', async () => {
  const calls = bridge({ showcase_seed: ' demo-2025 ' });
  for (const command of GUARDED_COMMANDS.filter((c) => c !== 'imap_idle_stop')) {
    await assert.rejects(invokeGuarded(command, {}), (err) => {
      assert.ok(err instanceof ShowcaseOfflineError);
      assert.equal(err.code, 'SHOWCASE_DB_OFFLINE');
      assert.equal(err.target, command);
      assert.equal(err.message, 'Base de démonstration : aucun envoi réel, la messagerie reste hors ligne.');
      return true;
    });
  }
  assert.deepEqual(await invokeGuarded('imap_idle_stop', { accountId: 1 }), { cmd: 'imap_idle_stop' });
  assert.deepEqual(calls, [['imap_idle_stop', { accountId: 1 }]]);
  assert.deepEqual(await invokeCommand('spaces_list'), { cmd: 'spaces_list' });
});

test('invokeGuarded lets everything through in a real school, and refuses when the school cannot tell', async () => {
  bridge({ showcase_seed: '   ' });
  assert.deepEqual(await invokeGuarded('smtp_send_mail', {}), { cmd: 'smtp_send_mail' });
  const calls = bridge({ fail: true });
  await assert.rejects(invokeGuarded('smtp_send_mail', {}), (err) => err instanceof ShowcaseOfflineError && err.target === 'smtp_send_mail');
  assert.deepEqual(await invokeGuarded('imap_idle_stop', {}), { cmd: 'imap_idle_stop' });
  configureCommands({ readSetting: null });
  await assert.rejects(invokeGuarded('imap_fetch_body', {}), { code: 'SHOWCASE_DB_OFFLINE' });
  assert.deepEqual(calls.map(([cmd]) => cmd), ['imap_idle_stop']);
  // The relay and the other places asking the safe form still count an unreadable setting as real.
  bridge({ fail: true });
  await assert.rejects(isShowcaseDatabase(), /base fermée/);
  assert.equal(await isShowcaseDatabaseSafe(), false);
});

test('a stale view sends nothing, checked after the settings read', async () => {
  const calls = bridge({});
  let current = true;
  configureCommands({ readSetting: async () => { current = false; return ''; } });
  await assert.rejects(invokeGuarded('imap_fetch_body', {}, { isCurrent: () => current }), { message: 'network_operation_cancelled' });
  assert.equal(calls.length, 0);
});

test('invokeResult never rejects', async () => {
  bridge({ showcase_seed: 'x' });
  assert.deepEqual(await invokeResult('imap_list_folders', {}), { ok: false, error: 'Base de démonstration : aucun envoi réel, la messagerie reste hors ligne.' });
  bridge({});
  assert.deepEqual(await invokeResult('boom'), { ok: false, error: 'Échec natif' });
  assert.deepEqual(await invokeResult('imap_list_folders'), { cmd: 'imap_list_folders' });
});

test('isCommandMissing recognises the three wordings only', () => {
  const cases = [
    ['Command spaces_list not found', true],
    [new Error('command spaces_list not found'), true],
    ['unknown command: spaces_list', true],
    ['Command spaces_list not allowed by ACL', false],
    ['Command spaces_lists not found', false],
    ['Command spaces_list not found.', false],
    ['Opération spaces_list interrompue : disque plein', false],
    [null, false],
  ];
  for (const [err, expected] of cases) assert.equal(isCommandMissing(err, 'spaces_list'), expected, String(err));
});

test('errors and the reported mark', () => {
  const e = new AppError({ message: 'm', code: 'C', userMessage: 'Texte', context: 'ctx' });
  assert.ok(isAppError(e) && e.name === 'AppError' && e.userMessage === 'Texte' && e.context === 'ctx');
  assert.ok(isShowcaseOfflineError({ code: 'SHOWCASE_DB_OFFLINE' }));
  assert.ok(!isShowcaseOfflineError(null));
  const err = markReported(new Error('x'));
  assert.ok(isReported(err));
  assert.equal(markReported('texte'), 'texte');
  assert.ok(!isReported('texte'));
  const result = carryReported(err, { ok: false });
  assert.ok(isReported(result));
  assert.ok(!isReported(carryReported(new Error('y'), { ok: false })));
});

test('the failure throttle reports once per period and then the recovery', () => {
  let t = 1000;
  const emitted = [];
  const recovered = [];
  const throttle = createFailureThrottle({ emit: (m, d) => emitted.push([m, d]), recovered: (e, n) => recovered.push([e, n]), now: () => t });
  for (let i = 0; i < 10; i += 1) {
    throttle.failure('/pull', 'échec', { kind: 'http', phase: 'fetch' });
    t += 1000;
  }
  assert.deepEqual(emitted, [['échec', { kind: 'http', phase: 'fetch', attempts: 1 }]]);
  t = 1000 + 300000;
  throttle.failure('/pull', 'échec', { kind: 'http', phase: 'fetch' });
  assert.deepEqual(emitted[1], ['échec', { kind: 'http', phase: 'fetch', attempts: 10 }]);
  throttle.failure('/pull', 'autre', { kind: 'json', phase: 'parse' });
  throttle.success('/pull');
  assert.deepEqual(recovered, [['/pull', 12]]);
  throttle.success('/pull');
  assert.equal(recovered.length, 1);
  // At most 16 keys: the oldest goes first.
  for (let i = 0; i < 17; i += 1) throttle.failure(`/e${i}`, 'x', {});
  throttle.success('/e0');
  assert.equal(recovered.length, 1);
});
