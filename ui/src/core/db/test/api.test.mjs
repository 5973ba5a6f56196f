// The action API over a real school database: merge order, dispatch and error
// shaping, the read cache, the observers, the time-saved hook and the generic map.
import test from 'node:test';
import assert from 'node:assert/strict';
import { sqlite3 } from './support.mjs';
import { countTimeSavedEvents, rowsOf as rows, withSchool } from './channelBridge.mjs';

const api = await import('../../api/index.js');
const { mergeActionMaps } = await import('../../api/actionMaps.js');
const { AppError, ShowcaseOfflineError, isReported, markReported } = await import('../../errors.js');
const client = await import('../client.js');

const { apiGet, apiPost, registerActionMap, cachedApiGet, isApiGetCached } = api;

test('the 27 maps merge in their fixed order, the later slot winning a shared name', async () => {
  assert.deepEqual(api.ACTION_MAP_SLOTS, [
    'general', 'mailStore', 'taskBundles', 'workflowDossiers', 'tasks', 'absences', 'journal', 'contacts', 'classes',
    'schoolYears', 'outsideStaff', 'pupils', 'pupilPhotos', 'mailSending', 'events', 'documents', 'spelling',
    'specialNeedsBooklets', 'specialNeedsDocuments', 'carePlans', 'specialNeedsArrangements', 'supplementaryPeriods',
    'rollCall', 'forms', 'mailCampaigns', 'supportTimetable', 'nationalEvaluations',
  ]);
  await withSchool(async (school) => {
    // Registered in the reverse order: the slots decide, not the registration.
    registerActionMap('journal', { dup_action: async () => ({ ok: true, from: 'journal' }) });
    registerActionMap('tasks', { dup_action: async () => ({ ok: true, from: 'tasks' }) });
    registerActionMap('mailStore', { list: async (_db, args) => ({ ok: true, listed: args }) });
    assert.deepEqual(await apiGet('api.php', { action: 'dup_action' }), { ok: true, from: 'journal' });
    assert.deepEqual(
      school.logs.filter((l) => l.scope === 'api.dispatch').map((l) => [l.level, l.message]),
      [['error', 'DUPLICATE HANDLER KEYS detected during merge: dup_action']],
    );
    assert.throws(() => registerActionMap('nowhere', {}), /Carte d’actions inconnue/);
    // Missing or blank action: "list".
    assert.deepEqual(await apiGet('api.php'), { ok: true, listed: {} });
    assert.deepEqual((await apiGet('api.php', { action: '  ' })).ok, true);
    assert.deepEqual(await apiGet('api.php', { action: 'x' }), { ok: false, error: 'Unknown action: x' });
    assert.deepEqual(school.logs.find((l) => l.scope === 'api.x'), { level: 'warn', scope: 'api.x', message: 'unknown action', data: { action: 'x' } });
    assert.deepEqual(await apiGet('api.php', { action: 'toString' }), { ok: false, error: 'Unknown action: toString' });
    assert.deepEqual(Object.keys(mergeActionMaps([{ a: 1 }, undefined, { b: 2 }])), ['a', 'b']);
  });
});

test('failures become answers: application errors with their notice, the showcase refusal unlogged, reported marks kept', async () => {
  await withSchool(async (school) => {
    const notices = [];
    api.setActionErrorNotice((text) => {
      notices.push(text);
      throw new Error('la notice elle-même échoue');
    });
    const reported = markReported(new Error('déjà montré'));
    registerActionMap('forms', {
      t_app: async () => {
        throw new AppError({ message: 'technique', code: 'E_X', userMessage: 'Texte pour la directrice' });
      },
      t_showcase: async () => {
        throw new ShowcaseOfflineError('smtp_send_mail');
      },
      t_reported: async () => {
        throw reported;
      },
      t_text: async () => {
        throw 'texte natif';
      },
    });
    try {
      assert.deepEqual(await apiPost('api.php', { action: 't_app' }), {
        ok: false, error: 'technique', userMessage: 'Texte pour la directrice', code: 'E_X',
      });
      assert.deepEqual(notices, ['Texte pour la directrice']);
      assert.deepEqual(await apiGet('api.php', { action: 't_showcase' }), {
        ok: false, error: 'Base de démonstration : aucun envoi réel, la messagerie reste hors ligne.',
      });
      const answer = await apiGet('api.php', { action: 't_reported' });
      assert.deepEqual(answer, { ok: false, error: 'déjà montré' });
      assert.ok(isReported(answer));
      assert.deepEqual(await apiGet('api.php', { action: 't_text' }), { ok: false, error: 'texte natif' });
      const logged = school.logs.filter((l) => l.level === 'error' && l.scope !== 'api.dispatch').map((l) => l.scope);
      assert.deepEqual(logged, ['api.t_app', 'api.t_text']);
    } finally {
      api.setActionErrorNotice(null);
    }
  });
});

test('a database that cannot be opened is a failed action; settings_set logs the phase it reached', async () => {
  await withSchool(async (school) => {
    await client.closeDb();
    school.bridge.commands.spaces_active_db_path = () => '/nulle/part/vantrel.db';
    const answer = await apiPost('api.php', { action: 'settings_set', items: { a: '1' } });
    assert.equal(answer.ok, false);
    assert.match(answer.error, /unable to open|No such file|introuvable|denied|create/i);
    assert.deepEqual(school.logs.find((l) => l.scope === 'api.settings_set').data, { phase: 'init_db' });
  });
});

test('the read cache: private copies, stale answers after a change, one load for concurrent readers', async () => {
  await withSchool(async (school) => {
    let loads = 0;
    registerActionMap('classes', {
      c_read: async () => ({ ok: true, n: ++loads, items: [{ name: 'CP' }] }),
      c_fail: async () => ({ ok: false, error: 'non' }),
      c_change: async () => ({ ok: true }),
    });
    const args = { action: 'c_read' };
    const first = await cachedApiGet(apiGet, args);
    first.items[0].name = 'abîmé';
    const second = await cachedApiGet(apiGet, args);
    assert.deepEqual(second, { ok: true, n: 1, items: [{ name: 'CP' }] });
    assert.ok(isApiGetCached(args));

    await apiPost('api.php', { action: 'c_change' });
    const pass = {};
    assert.equal((await cachedApiGet(apiGet, args, { allowStale: true, pass })).n, 1);
    assert.deepEqual(pass, { stale: true });
    const reload = {};
    assert.equal((await cachedApiGet(apiGet, args, { pass: reload })).n, 2);
    assert.deepEqual(reload, { missing: true });

    // A failed answer is answered but not kept; concurrent readers share one load.
    await cachedApiGet(apiGet, { action: 'c_fail' });
    assert.ok(!isApiGetCached({ action: 'c_fail' }));
    const [x, y] = await Promise.all([cachedApiGet(apiGet, args, { force: true }), cachedApiGet(apiGet, args, { force: true })]);
    assert.equal(x.n, 3);
    assert.equal(y.n, 3);
    assert.notEqual(x, y);

    // Entries of another school mailbox are never seen.
    api.setReadCacheScope(() => 'Ecole/INBOX');
    assert.ok(!isApiGetCached(args));
    api.setReadCacheScope(null);
    assert.ok(isApiGetCached(args));
  });
});

test('the undo and post observers: called after successful changes, never while undo is suspended', async () => {
  await withSchool(async (school) => {
    registerActionMap('events', {
      e_change: async (_db, args) => ({ ok: true, undo: { action: 'e_change', back: true }, args }),
      e_plain: async () => ({ ok: true }),
      e_refused: async () => ({ ok: false, error: 'refusé' }),
    });
    const undo = [];
    const posts = [];
    api.setUndoObserver((args, result) => undo.push([args.action, result.ok]));
    const removeThrowing = api.onApiPost(() => {
      throw new Error('observateur en panne');
    });
    const remove = api.onApiPost((args) => posts.push(args.action));
    try {
      await apiPost('api.php', { action: 'e_change' });
      await apiPost('api.php', { action: 'e_plain' });
      await apiPost('api.php', { action: 'e_refused' });
      api.suspendUndoObserver(true);
      assert.ok(api.isUndoSuspended());
      await apiPost('api.php', { action: 'e_change' });
      api.suspendUndoObserver(false);
      assert.deepEqual(undo, [['e_change', true]]);
      assert.deepEqual(posts, ['e_change', 'e_plain', 'e_change']);
      assert.equal(school.logs.filter((l) => l.scope === 'api.postObserver').length, 3);
      remove();
      removeThrowing();
      await apiPost('api.php', { action: 'e_plain' });
      assert.equal(posts.length, 3);
      // A get runs no observer.
      await apiGet('api.php', { action: 'e_change' });
      assert.equal(undo.length, 1);
    } finally {
      api.setUndoObserver(null);
    }
  });
});

test('successful changes credit time saved once per operation id, never when nothing changed or undo is suspended', async () => {
  await withSchool(async (school) => {
    const events = countTimeSavedEvents();
    registerActionMap('mailStore', {
      archive: async (_db, args) => (args.nothing ? { ok: true, updated: 0 } : { ok: true, operation_id: 'op-1' }),
      trash_mail: async () => ({ ok: true }),
    });
    const { preservePending } = await import('../timeSaved.js');
    try {
      await apiPost('api.php', { action: 'archive' });
      await apiPost('api.php', { action: 'archive' });
      await apiPost('api.php', { action: 'archive', nothing: true });
      api.suspendUndoObserver(true);
      await apiPost('api.php', { action: 'trash_mail' });
      api.suspendUndoObserver(false);
      await apiPost('api.php', { action: 'trash_mail', operation_id: 'op-2' });
      assert.equal(await preservePending(), true);
      assert.equal(
        rows(school.file, 'SELECT receipt, action, seconds FROM time_saved_actions ORDER BY receipt'),
        'mail_organise:archive:op-1|mail_organise|30\nmail_organise:trash_mail:op-2|mail_organise|30',
      );
      assert.equal(events.n, 2);
    } finally {
      events.stop();
    }
  });
});

test('settings_get and settings_set: every asked key answered, all entries written or none', async () => {
  await withSchool(async (school) => {
    const { file } = school;
    assert.equal((await apiGet('api.php', { action: 'health' })).status, 'healthy');
    assert.deepEqual(await apiGet('api.php', { action: 'ai_categorize_one', id: 3 }), { ok: false, error: 'Fonctionnalité IA désactivée' });
    assert.deepEqual(await apiGet('api.php', { action: 'ai_get_analysis', id: 3 }), { ok: true, analysis: null });

    await apiPost('api.php', { action: 'settings_set', items: { b: 'bé', n: null, num: 7 } });
    assert.deepEqual(await apiGet('api.php', { action: 'settings_get', keys: ['a', 3, 'b'] }), { ok: true, items: { a: '', b: 'bé' } });
    assert.equal(rows(file, "SELECT value FROM settings WHERE key = 'n'"), '');
    assert.equal(rows(file, "SELECT value FROM settings WHERE key = 'num'"), '7');
    const whole = await apiGet('api.php', { action: 'settings_get', keys: [] });
    assert.equal(whole.items.b, 'bé');
    assert.equal(whole.items.school_name, '');
    assert.deepEqual(await apiPost('api.php', { action: 'settings_set', items: ['a'] }), { ok: false, error: 'Missing items' });
    assert.deepEqual(await apiPost('api.php', { action: 'settings_set' }), { ok: false, error: 'Missing items' });
    assert.deepEqual(await apiPost('api.php', { action: 'settings_set', items: {} }), { ok: true });

    // Each written key leaves the cache.
    assert.equal(await client.setting('b'), 'bé');
    await apiPost('api.php', { action: 'settings_set', items: { b: 'nouveau' } });
    assert.equal(await client.setting('b'), 'nouveau');

    // A refusal on the 17th of 30 keys writes none of them.
    sqlite3(file, "CREATE TRIGGER refuse_k17 BEFORE INSERT ON settings WHEN NEW.key = 'k17' BEGIN SELECT RAISE(ABORT, 'clé refusée'); END;");
    const items = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`k${i + 1}`, `v${i + 1}`]));
    items.b = 'jamais';
    const refused = await apiPost('api.php', { action: 'settings_set', items });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /clé refusée/);
    assert.equal(rows(file, "SELECT COUNT(*) FROM settings WHERE key LIKE 'k%'"), '0');
    assert.equal(rows(file, "SELECT value FROM settings WHERE key = 'b'"), 'nouveau');
    assert.deepEqual(school.logs.filter((l) => l.scope === 'api.settings_set').map((l) => l.data), [{ phase: 'ordinary_write' }]);
  });
});
