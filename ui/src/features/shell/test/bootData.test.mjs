// The boot's work on a real school file: the reclaim of a fragmented file, the empty-database
// test, the announcement's dismissal, and the undo of mail actions through the action API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { rowsOf, withSchool } from '../../../core/db/test/channelBridge.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
globalThis.CustomEvent = window.CustomEvent;
globalThis.sessionStorage = window.sessionStorage;
const { wantsReclaim, reclaimDatabaseSpace } = await import('../boot/reclaim.js');
const { isDbEmpty, forceOnboardingIfEmpty, autoloadBackup } = await import('../boot/bootAutoload.js');
const { checkAnnouncement } = await import('../boot/notices.js');
const { configureProductService } = await import('../../../core/productService.js');
const client = await import('../../../core/db/client.js');
const undo = await import('../mailUndo.js');
const api = await import('../../../core/api/index.js');

const MiB = 1024 * 1024;

// Fills the file with about `mib` MiB in a scratch table, then drops it: free pages remain.
async function fragment(db, mib) {
  await db.execute('CREATE TABLE scratch (b BLOB)', []);
  for (let i = 0; i < mib * 4; i += 1) await db.execute('INSERT INTO scratch (b) VALUES (randomblob(262144))', []);
  await db.execute('DROP TABLE scratch', []);
}

test('a fragmented file with a backup is given back its free pages; without a backup it is left alone', async () => {
  await withSchool(async (school) => {
    await fragment(school.db, 20);
    await school.db.execute("INSERT INTO students (first_name, last_name, status) VALUES ('Léa', 'Martin', 'active')", []);
    const rowsBefore = rowsOf(school.file, 'SELECT count(*) FROM students; SELECT count(*) FROM settings;');
    assert.ok(Number(rowsOf(school.file, 'PRAGMA freelist_count')) * 4096 >= 20 * MiB - MiB);
    // No backup yet: nothing happens.
    assert.equal(await wantsReclaim(school.db), false);
    const untouched = rowsOf(school.file, 'PRAGMA freelist_count');
    await client.setSetting(school.db, 'last_backup_at', '2026-01-10T08:00:00Z');
    client.clearSettingCache('last_backup_at');
    assert.equal(await wantsReclaim(school.db), true);
    assert.equal(rowsOf(school.file, 'PRAGMA freelist_count'), untouched);
    assert.equal(await reclaimDatabaseSpace(school.db), true);
    assert.equal(rowsOf(school.file, 'PRAGMA freelist_count'), '0');
    assert.match(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'space_reclaim_done'"), /^\d{4}-\d\d-\d\dT/);
    assert.equal(rowsOf(school.file, 'SELECT count(*) FROM students; SELECT count(*) FROM settings;'),
      rowsBefore.replace(/\n(\d+)$/, (_, n) => `\n${Number(n) + 2}`));
  });
});

test('an empty school forces the first-run configuration; one marked complete never counts as empty', async () => {
  await withSchool(async (school) => {
    assert.equal(await isDbEmpty(), true);
    assert.equal(await forceOnboardingIfEmpty('no_backup_file'), true);
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'first_run_completed'"), '0');
    await client.setSetting(school.db, 'first_run_completed', '1');
    client.clearSettingCache('first_run_completed');
    assert.equal(await isDbEmpty(), false);
    // An unreadable backup state stops the autoload without touching anything.
    assert.equal(await autoloadBackup({ reload: () => assert.fail('pas de rechargement') }), 'unreadable');
    await client.setSetting(school.db, 'first_run_completed', '0');
    client.clearSettingCache('first_run_completed');
    await school.db.execute("INSERT INTO classes (name) VALUES ('CP')", []);
    assert.equal(await isDbEmpty(), false);
  }, { commands: { backup_health_check: () => 'pas une liste' } });
});

test('an announcement closed once stays hidden; its next revision shows again', async () => {
  let answer = { announcement: { id: 'rentree-2026', revision: 1, message: 'Nouveautés de la rentrée' } };
  configureProductService({
    origin: 'https://service.exemple',
    relayFetch: async () => ({ status: 200, text: async () => JSON.stringify(answer) }),
  });
  try {
    await withSchool(async (school) => {
      document.body.innerHTML = '';
      assert.equal(await checkAnnouncement(), true);
      const banner = document.getElementById('userAnnouncementBanner');
      assert.equal(banner.querySelector('.update-banner-text').textContent, 'Nouveautés de la rentrée');
      assert.ok(document.body.classList.contains('has-user-announcement-banner'));
      banner.querySelector('.update-banner-close').click();
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'dismissed_user_announcement'"), 'rentree-2026:1');
      await school.reopen();
      document.body.innerHTML = '';
      assert.equal(await checkAnnouncement(), false);
      assert.equal(document.getElementById('userAnnouncementBanner'), null);
      answer = { announcement: { ...answer.announcement, revision: 2 } };
      assert.equal(await checkAnnouncement(), true);
    });
  } finally {
    configureProductService();
  }
});

test('mail undo: 50 entries at most, a new action empties redo, a refused undo keeps the stacks', async () => {
  await withSchool(async () => {
    document.body.innerHTML = '';
    undo.resetMailUndo();
    undo.installMailUndo();
    let refuse = false;
    const posted = [];
    api.registerActionMap('mailStore', {
      essai_move: async (_db, args) => { posted.push(args); return { ok: true, undo: { action: 'essai_back', n: args.n }, undo_label: `déplacement ${args.n}` }; },
      essai_back: async (_db, args) => { posted.push(args); return refuse ? { ok: false, error: 'non', userMessage: 'Le mail a disparu.' } : { ok: true }; },
    });
    const toasts = () => [...document.querySelectorAll('.vantrel-toast__message')].map((t) => t.textContent);
    for (let n = 1; n <= 51; n += 1) await api.apiPost('api.php', { action: 'essai_move', n });
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(undo.undoDepths(), { undo: 50, redo: 0 });
    assert.equal(await undo.undoLastMailAction(), true);
    assert.deepEqual(posted.at(-1), { action: 'essai_back', n: 51 });
    assert.deepEqual(undo.undoDepths(), { undo: 49, redo: 1 });
    assert.ok(toasts().includes('Annulé : déplacement 51'));
    assert.equal(await undo.redoMailAction(), true);
    assert.ok(toasts().includes('Rétabli : déplacement 51'));
    await api.apiPost('api.php', { action: 'essai_move', n: 52 });
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(undo.undoDepths(), { undo: 50, redo: 0 });
    refuse = true;
    assert.equal(await undo.undoLastMailAction(), false);
    assert.deepEqual(undo.undoDepths(), { undo: 50, redo: 0 });
    assert.ok(toasts().includes('Le mail a disparu.'));
    api.registerActionMap('mailStore', {});
  });
});
