// The one-shot start-up cleanups on real school files.
import test from 'node:test';
import assert from 'node:assert/strict';
import { sqlite3 } from './support.mjs';
import { rowsOf, withSchool } from './channelBridge.mjs';

const cleanups = await import('../startupCleanups.js');
const { runStartupCleanups, CLEANUPS, setMeetingReportBuilders } = cleanups;

const FLAGS = CLEANUPS.map((c) => c.flag);
const flagsOf = (file) => rowsOf(file, `SELECT key FROM settings WHERE value = '1' AND key IN (${FLAGS.map((f) => `'${f}'`).join(', ')}) ORDER BY key`);
const cleanupLogs = (school) => school.logs.filter((l) => l.scope === 'cleanup').map((l) => [l.level, l.message]);

function addMails(file, mails) {
  sqlite3(
    file,
    mails
      .map(([uid, folder, state, unread]) =>
        `INSERT INTO mails (provider, origin_mailbox, origin_uid, identity_key, to_json, received_at, folder, state, is_unread) ` +
        `VALUES ('imap', 'INBOX', '${uid}', 'k${uid}', '[]', '2025-10-01 08:00:00', '${folder}', '${state}', ${unread});`)
      .join('\n'),
  );
}

const setSettings = (file, entries) =>
  sqlite3(file, Object.entries(entries).map(([k, v]) => `INSERT INTO settings (key, value) VALUES ('${k}', '${v}') ON CONFLICT(key) DO UPDATE SET value = excluded.value;`).join('\n'));

test('a first start corrects nothing; with every flag set a start changes nothing and says nothing', async () => {
  await withSchool(async (school) => {
    addMails(school.file, [[1, 'Archives', 'todo', 1], [2, 'INBOX', 'done', 1]]);
    const before = sqlite3(school.file, '.dump');
    await runStartupCleanups();
    assert.equal(sqlite3(school.file, '.dump'), before);
    assert.equal(school.bridge.named('bulk_dedup_stale_mail_duplicates').length, 0);

    setSettings(school.file, { first_run_completed: '1', ...Object.fromEntries(FLAGS.map((f) => [f, '1'])) });
    await school.reopen();
    const done = sqlite3(school.file, '.dump');
    school.logs.length = 0;
    await runStartupCleanups();
    assert.equal(sqlite3(school.file, '.dump'), done);
    assert.deepEqual(cleanupLogs(school), []);
  });
});

test('the cleanups in order: mail states, sync duplicates, the forced full fetch, and no legacy tables', async () => {
  const dedup = [];
  const commands = { bulk_dedup_stale_mail_duplicates: (args) => (dedup.push(args), 3) };
  await withSchool(async (school) => {
    const { file } = school;
    addMails(file, [
      [1, 'Archives', 'todo', 1], [2, 'INBOX', 'todo', 1], [3, 'Ecole/INBOX', 'todo', 1],
      [4, 'INBOX', 'done', 1], [5, 'INBOX', 'done', 0], [6, 'Ecole/INBOX', 'done', 1], [7, 'Projets', 'done', 1],
    ]);
    setSettings(file, {
      first_run_completed: '1', school_box_path: 'Ecole/INBOX', mailbox_layout: 'separee', school_account_email: 'ce@ac.fr',
      folder_status_cache: '{"INBOX":1}',
    });
    sqlite3(file, "UPDATE settings SET updated_at = '2020-01-01 00:00:00' WHERE key = 'folder_status_cache'");
    await school.reopen();
    await runStartupCleanups();
    assert.equal(
      rowsOf(file, 'SELECT origin_uid, state FROM mails ORDER BY internal_id'),
      ['1|done', '2|todo', '3|todo', '4|none', '5|done', '6|none', '7|done'].join('\n'),
    );
    assert.deepEqual(dedup, [{ viewFolderPrefix: '__ECOLE__' }]);
    assert.equal(rowsOf(file, "SELECT value, updated_at FROM settings WHERE key = 'folder_status_cache'"), '|2020-01-01 00:00:00');
    assert.equal(rowsOf(file, "SELECT value FROM settings WHERE key = 'last_full_sync_ms'"), '0');
    assert.equal(flagsOf(file).split('\n').length, 6);
    assert.deepEqual(cleanupLogs(school), [
      ['info', 'folder-imported state → done : 1 mails'],
      ['info', 'doublons de sync purgés (P0-1) : 3 ligne(s)'],
      ['info', 'Cc : prochaine sync forcée en full-fetch pour backfiller cc_json'],
      ['info', 'auto-done → none : 2 mails'],
      ['info', 'CR : tables journal_meetings / ebep_meetings supprimées (unifiées dans form_instances)'],
    ]);
  }, { commands });
});

test('a failing cleanup stays pending and the others run; cleanup 4 waits until mail_new_as_todo is "0"', async () => {
  await withSchool(async (school) => {
    const { file } = school;
    addMails(file, [[1, 'INBOX', 'done', 1]]);
    setSettings(file, { first_run_completed: '1', mailbox_layout: 'separee', school_account_email: '  ', mail_new_as_todo: '1' });
    await school.reopen();
    await runStartupCleanups();
    assert.deepEqual(school.logs.find((l) => l.message === 'cleanup stale-mail-dupes failed').data, {
      error: 'Command bulk_dedup_stale_mail_duplicates not found',
    });
    assert.deepEqual(school.bridge.named('bulk_dedup_stale_mail_duplicates').map((c) => c.args), [{}]);
    assert.ok(!flagsOf(file).includes('cleanup_stale_mail_dupes_v1'));
    assert.ok(flagsOf(file).includes('backfill_mail_cc_v1'));
    assert.ok(!flagsOf(file).includes('cleanup_auto_done_to_none_v1'));
    assert.equal(rowsOf(file, 'SELECT state FROM mails'), 'done');

    setSettings(file, { mail_new_as_todo: '0' });
    school.bridge.commands.bulk_dedup_stale_mail_duplicates = () => null;
    await school.reopen();
    await runStartupCleanups();
    assert.equal(rowsOf(file, 'SELECT state FROM mails'), 'none');
    assert.equal(flagsOf(file).split('\n').length, 6);
    assert.ok(school.logs.some((l) => l.message === 'doublons de sync purgés (P0-1) : 0 ligne(s)'));
  });
});

const LEGACY = `
  CREATE TABLE journal_meetings (entry_id INTEGER PRIMARY KEY, participants_json TEXT, location TEXT, ordre_du_jour TEXT);
  CREATE TABLE ebep_meetings (step_id INTEGER PRIMARY KEY, participants_json TEXT, constats TEXT, aides TEXT, conclusions TEXT);
  INSERT INTO classes (id, name, year) VALUES (1, 'CE1', '2025-2026');
  INSERT INTO students (id, last_name, first_name, class_id) VALUES (1, 'Martin', 'Léa', 1);
  INSERT INTO ebep_livrets (id, student_id, title) VALUES (1, 1, 'Lecture');
  INSERT INTO ebep_steps (id, livret_id, kind, title, date_prevue) VALUES (5, 1, 'equipe_educative', 'Réunion', '2025-11-20');
  INSERT INTO direction_journal (id, entry_date, title, kind, template_key, source_text) VALUES
    (1, '2025-11-04', 'Conseil du 4', 'cr', 'cr_conseil_ecole', '<p>Ordre</p>'), (2, '2025-11-05', '', 'cr', NULL, 'x');
  INSERT INTO journal_decisions (entry_id, position, text, owner, deadline) VALUES (1, 2, 'Deuxième', 'Moi', NULL), (1, 1, 'Première', NULL, '2025-12-01');
  INSERT INTO journal_meetings VALUES (1, '["Mme A", "M. B"]', 'Salle 1', 'Budget'), (2, 'pas du json', NULL, NULL);
  INSERT INTO ebep_meetings VALUES (5, '[{"nom": "Psy"}]', 'c', 'a', 'conclu');
`;

function builders(calls) {
  return async () => ({
    crInstitutionnelData: (input) => (calls.push(['inst', input]), { kind: 'inst', title: input.title }),
    crEbepData: (input) => (calls.push(['ebep', input]), { kind: 'ebep', student: input.student.last_name }),
    getTemplate: (key) => (key === 'cr_conseil_ecole' ? { key, label: "Conseil d'école" } : null),
  });
}

test('historical meeting reports: 6 waits for 5, which carries each meeting over once', async () => {
  await withSchool(async (school) => {
    const { file } = school;
    sqlite3(file, LEGACY);
    setSettings(file, { first_run_completed: '1' });
    await school.reopen();
    setMeetingReportBuilders(async () => {
      throw new Error('moteur de documents indisponible');
    });
    await runStartupCleanups();
    assert.ok(school.logs.some((l) => l.message === 'cleanup backfill-cr-form-instances failed'));
    assert.ok(school.logs.some((l) => l.message === 'CR : backfill non confirmé, suppression des tables legacy reportée'));
    assert.equal(rowsOf(file, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('journal_meetings', 'ebep_meetings')"), '2');

    // Builders available, the drop held back by hand: 5 runs, then runs again after its flag is cleared.
    const calls = [];
    setMeetingReportBuilders(builders(calls));
    setSettings(file, { drop_legacy_meeting_tables_v1: '1' });
    await school.reopen();
    await runStartupCleanups();
    assert.equal(
      rowsOf(file, 'SELECT type, host_type, host_id, data_json FROM form_instances ORDER BY id'),
      [
        'cr_institutionnel|journal_entry|1|{"kind":"inst","title":"Conseil d\'école"}',
        'cr_institutionnel|journal_entry|2|{"kind":"inst","title":"Compte rendu de réunion"}',
        'cr_ebep|ebep_step|5|{"kind":"ebep","student":"Martin"}',
      ].join('\n'),
    );
    const [first, second, ebep] = calls.map(([, input]) => input);
    assert.deepEqual(first.meeting, { location: 'Salle 1', ordre_du_jour: 'Budget', participants: ['Mme A', 'M. B'] });
    assert.deepEqual(first.decisions, [
      { text: 'Première', owner: null, deadline: '2025-12-01' },
      { text: 'Deuxième', owner: 'Moi', deadline: null },
    ]);
    assert.deepEqual(first.entry, { title: 'Conseil du 4', entry_date: '2025-11-04', created_at: first.entry.created_at, source_text: '<p>Ordre</p>', template_key: 'cr_conseil_ecole' });
    assert.deepEqual(second.meeting.participants, []);
    assert.deepEqual(ebep, {
      student: { last_name: 'Martin', first_name: 'Léa', class_name: 'CE1' },
      livret: { title: 'Lecture' },
      step: { kind: 'equipe_educative', date_faite: null, date_prevue: '2025-11-20' },
      meeting: { participants: [{ nom: 'Psy' }], constats: 'c', aides: 'a', conclusions: 'conclu' },
    });
    assert.ok(school.logs.some((l) => l.message === 'CR historiques repris dans le moteur de documents : 2 institutionnel(s), 1 EBEP'));

    sqlite3(file, "DELETE FROM settings WHERE key = 'backfill_cr_form_instances_v1'");
    await school.reopen();
    await runStartupCleanups();
    assert.equal(rowsOf(file, 'SELECT COUNT(*) FROM form_instances'), '3');
    assert.ok(school.logs.some((l) => l.message === 'CR historiques repris dans le moteur de documents : 0 institutionnel(s), 0 EBEP'));

    // The drop, once allowed: the legacy tables go and the current trigger is back.
    sqlite3(file, "DELETE FROM settings WHERE key = 'drop_legacy_meeting_tables_v1'");
    await school.reopen();
    await runStartupCleanups();
    assert.equal(rowsOf(file, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('journal_meetings', 'ebep_meetings')"), '0');
    assert.equal(rowsOf(file, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'trg_journal_cascade_links'"), '1');
    assert.equal(flagsOf(file).split('\n').length, 6);
  }, { commands: { bulk_dedup_stale_mail_duplicates: () => 0 } });
});
