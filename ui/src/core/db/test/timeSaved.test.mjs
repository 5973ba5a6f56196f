// Time saved on a real school database: credits and their receipts, caps, totals by
// period, the pending-work guard, and the one-off reconstruction of the school year.
import test, { mock } from 'node:test';
import assert from 'node:assert/strict';
import { sqlite3 } from './support.mjs';
import { countTimeSavedEvents, rowsOf, withSchool } from './channelBridge.mjs';

const ts = await import('../timeSaved.js');
const { recordTimeSaved, timeSavedTotals, timeSavedSummary, timeSavedPeriodStarts, formatTimeSaved, classifyTimeSaved } = ts;

test('formatTimeSaved', () => {
  const cases = [
    [0, '0 min'], [-20, '0 min'], [30, 'Moins de 5 min'], [240, 'Moins de 5 min'], [299, 'Moins de 5 min'],
    [300, '≈ 5 min'], [1740, '≈ 25 min'], [3540, '≈ 55 min'], [3600, '≈ 1 h'], [4500, '≈ 1 h 10'], [8100, '≈ 2 h 10'],
    [7260, '≈ 2 h'],
  ];
  for (const [s, text] of cases) assert.equal(formatTimeSaved(s), text, String(s));
});

test('labels are the typographic ones and every credited action names a kind', () => {
  assert.equal(Object.keys(ts.TIME_SAVED_ACTIONS).length, 41);
  assert.equal(ts.TIME_SAVED_ACTIONS.fiche_eleve.label, 'Consultation d’une fiche élève');
  assert.equal(ts.TIME_SAVED_ACTIONS.ecole_configuree.label, 'Mise à jour de l’organisation de l’école');
  for (const { label } of Object.values(ts.TIME_SAVED_ACTIONS)) assert.ok(!label.includes("'"), label);
  for (const kind of Object.keys(ts.TIME_SAVED_API_CATEGORIES)) assert.ok(ts.TIME_SAVED_ACTIONS[kind], kind);
});

test('classification of dispatcher actions', () => {
  const ok = { ok: true };
  const cases = [
    ['archive', {}, ok, 'mail_organise'],
    ['archive', {}, { ok: false }, null],
    ['archive', {}, { ok: 1 }, null],
    ['archive', {}, { ok: true, updated: 0 }, null],
    ['archive', {}, { ok: true, count: 0 }, null],
    ['archive', {}, { ok: true, unchanged: true }, null],
    ['archive', {}, { ok: true, replayed: true }, null],
    ['archive', {}, { ok: true, applied: false }, null],
    ['student_upsert', { source: 'onde_import' }, ok, null],
    ['student_upsert', { onde_seen: 1 }, ok, null],
    ['student_upsert', { time_saved_source: 'onde' }, ok, null],
    ['student_upsert', { time_saved_source: 'manuel' }, ok, 'eleve_modifie'],
    ['tasks_set_state', { state: 'done' }, ok, 'do_tache_terminee'],
    ['tasks_set_state', { state: 'todo' }, ok, 'tache_modifiee'],
    ['tasks_set_state', { state: 'done' }, { ok: true, unchanged: true }, null],
    ['tasks_update', { status: 'done' }, ok, null],
    ['tasks_update', { title: 'x' }, ok, 'tache_modifiee'],
    ['ebep_step_update', { status: 'fait' }, ok, null],
    ['ebep_step_update', { status: 'fait', title: 'Bilan' }, ok, 'livret_ebep'],
    ['health', {}, ok, null],
    ['settings_set', {}, ok, null],
  ];
  for (const [action, args, result, kind] of cases) assert.equal(classifyTimeSaved(action, args, result), kind, `${action} ${JSON.stringify(args)}`);
});

test('credits: caps, units, one row per receipt, one event per new row', async () => {
  await withSchool(async (school) => {
    const events = countTimeSavedEvents();
    try {
      const { db, file } = school;
      await recordTimeSaved('campagne_envoyee', { db, units: 10, receipt: 'c10' });
      await recordTimeSaved('campagne_envoyee', { db, units: 40, receipt: 'c40' });
      await recordTimeSaved('campagne_envoyee', { db, units: 20, receipt: 'c20' });
      for (const units of [0, -1, 1.5, '2', Number.NaN]) assert.equal(recordTimeSaved('campagne_envoyee', { db, units }), undefined);
      assert.equal(recordTimeSaved('inconnu', { db }), undefined);
      assert.equal(recordTimeSaved('toString', { db }), undefined);
      await recordTimeSaved('do_mail_envoye', { db, receipt: 'send-1' });
      await recordTimeSaved('do_mail_envoye', { db, receipt: 'send-1' });
      // Without a handle, the current database; a fresh receipt each time.
      await recordTimeSaved('fiche_eleve');
      await recordTimeSaved('fiche_eleve');
      assert.equal(
        rowsOf(file, "SELECT receipt, seconds FROM time_saved_actions WHERE action <> 'fiche_eleve' ORDER BY receipt"),
        'campagne_envoyee:c10|600\ncampagne_envoyee:c20|1200\ncampagne_envoyee:c40|1800\ndo_mail_envoye:send-1|60',
      );
      assert.equal(rowsOf(file, "SELECT COUNT(*) FROM time_saved_actions WHERE action = 'fiche_eleve' AND receipt LIKE 'fiche_eleve:%-%-%'"), '2');
      assert.equal(events.n, 6);
    } finally {
      events.stop();
    }
  });
});

test('a failing credit is logged, not thrown; the guard stands while credits are outstanding', async () => {
  await withSchool(async (school) => {
    const failing = { execute: async () => { throw 'error returned from database: (code: 19) CHECK constraint failed'; } };
    const write = recordTimeSaved('apc', { db: failing });
    assert.notEqual(ts.pendingGuardSentinel(), null);
    await write;
    assert.equal(ts.pendingGuardSentinel(), null);
    assert.deepEqual(school.logs.find((l) => l.scope === 'usage.tempsGagne'), {
      level: 'warn', scope: 'usage.tempsGagne', message: 'action non enregistrée',
      data: { action: 'apc', error: 'error returned from database: (code: 19) CHECK constraint failed' },
    });

    // Totals wait for the credits still being written.
    recordTimeSaved('apc', { db: school.db, receipt: 'a' });
    recordTimeSaved('parcours', { db: school.db, receipt: 'b' });
    recordTimeSaved('parcours', { db: school.db, receipt: 'c' });
    const totals = await timeSavedTotals(school.db);
    assert.deepEqual(totals, { actions: [{ action: 'parcours', count: 2, seconds: 240 }, { action: 'apc', count: 1, seconds: 180 }], seconds: 420 });
    assert.equal(await ts.preservePending(), true);

    // Guards: removal only of the same guard; a guard that fails to preserve answers false.
    const guard = { pending: () => true, preserve: async () => false };
    const remove = ts.registerPendingGuard('g', guard);
    const other = ts.registerPendingGuard('g', { pending: () => true, preserve: async () => true });
    remove();
    assert.notEqual(ts.pendingGuardSentinel(), null);
    assert.equal(await ts.preservePending(), false);
    other();
    assert.equal(ts.pendingGuardSentinel(), null);
  });
});

test('periods: a Sunday evening counts from Monday, 31 July in the year from 1 August', async () => {
  const at = (y, m, d, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();
  const sunday = timeSavedPeriodStarts(new Date(2026, 2, 15, 21, 30)); // Sunday 15 March 2026
  assert.deepEqual(sunday, { week: at(2026, 3, 9), month: at(2026, 3, 1), year: at(2025, 8, 1) });
  assert.equal(timeSavedPeriodStarts(new Date(2026, 6, 31, 23, 0)).year, at(2025, 8, 1));
  assert.equal(timeSavedPeriodStarts(new Date(2026, 7, 1, 0, 1)).year, at(2026, 8, 1));
  assert.equal(timeSavedPeriodStarts(new Date(2026, 2, 16, 8)).week, at(2026, 3, 16));

  await withSchool(async (school) => {
    const insert = (receipt, when, seconds) =>
      school.db.execute('INSERT INTO time_saved_actions (receipt, action, occurred_at, seconds) VALUES ($1, $2, $3, $4)', [receipt, 'apc', when, seconds]);
    await insert('sunday-evening', at(2026, 3, 15, 21, 30), 100);
    await insert('previous-week', at(2026, 3, 8, 23, 0), 10);
    await insert('31-july', at(2025, 7, 31, 12), 1);
    const summary = await timeSavedSummary(school.db, new Date(2026, 2, 15, 22, 0));
    assert.equal(summary.week.seconds, 100);
    assert.equal(summary.month.seconds, 110);
    assert.equal(summary.year.seconds, 110);
    assert.equal((await timeSavedSummary(school.db, new Date(2025, 6, 31, 13))).year.seconds, 111);
  });
});

test('the reconstruction fills the school year once and meets the live campaign credit', async () => {
  const now = new Date(2026, 2, 15, 10, 0).getTime();
  mock.timers.enable({ apis: ['Date'], now });
  await withSchool(async (school) => {
    const events = countTimeSavedEvents();
    try {
      const { db, file } = school;
      const utc = (ms) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
      const inYear = utc(new Date(2025, 10, 4, 9).getTime());
      const before = utc(new Date(2025, 6, 20, 9).getTime());
      sqlite3(file, `
        INSERT INTO mails (internal_id, provider, origin_mailbox, origin_uid, identity_key, to_json, received_at) VALUES (1, 'imap', 'INBOX', '1', 'k1', '[]', '${inYear}');
        INSERT INTO mail_absences (id, mail_id, created_at) VALUES (1, 1, '${inYear}'), (2, NULL, '${inYear}'), (3, 1, '${before}');
        INSERT INTO mail_campaigns (id, kind, label, status, sent_count, finished_at) VALUES
          (7, 'k', 'Sortie', 'done', 40, '${inYear}'), (8, 'k', 'Annulée', 'cancelled', 0, '${inYear}'), (9, 'k', 'En cours', 'running', 5, '${inYear}');
        INSERT INTO mail_certificats_sent (message_id, sent_at) VALUES ('<m1@x>', '${inYear}');
        INSERT INTO direction_journal (id, entry_date, title, kind, template_key, created_at) VALUES
          (1, '2025-11-04', 'Conseil', 'cr', 'cr_conseil_ecole', '${inYear}'), (2, '2025-11-04', 'Libre', 'cr', 'cr_libre', '${inYear}'),
          (3, '2025-11-04', 'Note', 'note', NULL, '${inYear}');
        INSERT INTO appel_mobile_imports (class_ref, date, period) VALUES ('cp', '2025-11-04', 'AM'), ('cp:desk', '2025-11-04', 'PM'), ('cp', '2025-11-04', 'SIESTE');
        INSERT INTO attachment_filings (mail_id, filename, size_bytes, document_path, filed_at) VALUES (1, 'a.pdf', 10, '/d/a.pdf', '${inYear}');
        INSERT INTO national_eval_imports (id, school_year, level, source_name, source_fingerprint, imported_at) VALUES ('e1', '2025-2026', 'CP', 's', 'f', '${inYear}');
        INSERT INTO settings (key, value) VALUES ('onde_last_sync_at', '${new Date(2025, 9, 1).getTime()}');
      `);
      // The campaign was credited live when it ended: the reconstruction must meet that row.
      await recordTimeSaved('campagne_envoyee', { db, units: 40, receipt: '7' });
      await ts.backfillTimeSaved(db);
      assert.equal(
        rowsOf(file, 'SELECT receipt, seconds FROM time_saved_actions ORDER BY receipt'),
        [
          'campagne_envoyee:7|1800',
          'certificat_envoye:reprise:certificat-<m1@x>|180',
          'compte_rendu_modele:reprise:journal-1|600',
          'do_absence_saisie:reprise:mail-absence-1|120',
          'do_appel_releve:reprise:appel-cp-2025-11-04-AM|60',
          `do_onde_import:reprise:onde-${new Date(2025, 9, 1).getTime()}|900`,
          'evaluation_importee:reprise:evaluations-e1|900',
          'piece_jointe_rangee:reprise:piece-1-10-a.pdf|60',
        ].join('\n'),
      );
      assert.equal(rowsOf(file, "SELECT value FROM settings WHERE key = 'time_saved_backfill_done'"), '1');
      assert.equal(events.n, 2); // the live credit, then the reconstruction
      const count = rowsOf(file, 'SELECT COUNT(*) FROM time_saved_actions');
      sqlite3(file, `INSERT INTO mail_absences (id, mail_id, created_at) VALUES (10, 1, '${inYear}')`);
      await ts.backfillTimeSaved(db);
      assert.equal(rowsOf(file, 'SELECT COUNT(*) FROM time_saved_actions'), count);

      // A failing source is reported and the marker written all the same.
      sqlite3(file, "UPDATE settings SET value = '0' WHERE key = 'time_saved_backfill_done'; DROP TABLE national_eval_imports;");
      await ts.backfillTimeSaved(db);
      assert.deepEqual(school.logs.filter((l) => l.scope === 'usage.tempsGagne').map((l) => [l.message, l.data.actions]), [
        ["reprise partielle de l'historique", ['evaluation_importee']],
      ]);
      assert.equal(rowsOf(file, "SELECT value FROM settings WHERE key = 'time_saved_backfill_done'"), '1');
    } finally {
      events.stop();
      mock.timers.reset();
    }
  });
});
