import test from 'node:test';
import assert from 'node:assert/strict';
import { withSchemaDb, sqlite3, one, schemaText, triggerText } from './support.mjs';

const count = async (db, sql, values = []) => Object.values(await one(db, sql, values))[0];

test('constraints of the school areas refuse what they must and accept the rest', async () => {
  await withSchemaDb(async (db) => {
    await db.execute("INSERT INTO students (id, last_name) VALUES (1, 'A'), (2, 'B')", []);
    await db.execute("INSERT INTO edt_versions (starts_on) VALUES ('2026-09-01')", []);
    await db.execute("INSERT INTO national_eval_imports (id, school_year, level, source_name, source_fingerprint) VALUES ('i1', '2026', 'CP', 'a.xlsx', 'ABC'), ('i2', '2026', 'CP', 'b.xlsx', 'DEF')", []);
    await db.execute("INSERT INTO national_eval_students (id, import_id, source_ordinal, source_display_name, student_id) VALUES (1, 'i1', 1, 'x', 1), (2, 'i2', 1, 'y', 1)", []);
    await db.execute("INSERT INTO national_eval_competencies (id, import_id, source_key, label) VALUES (1, 'i1', 'k', 'K')", []);
    await db.execute("INSERT INTO doc_tags (name) VALUES ('Urgent')", []);
    await db.execute("INSERT INTO appel_mobile_imports (class_ref, date, period) VALUES ('c1', '2026-10-01', 'matin')", []);
    const refused = [
      ["INSERT INTO tasks (title, status) VALUES ('t', 'archived')", /CHECK/],
      ["INSERT INTO parcours_dossiers (id, dossier_json, visibility) VALUES ('d', '{}', 'public')", /CHECK/],
      ["INSERT INTO parcours_dossiers (id, dossier_json, author_type) VALUES ('d', '{}', 'ministry')", /CHECK/],
      ["INSERT INTO edt_versions (starts_on) VALUES ('2026-09-01')", /UNIQUE/],
      ["INSERT INTO edt_notifications (version_id, student_id) VALUES (1, 1), (1, 1)", /UNIQUE/],
      ["INSERT INTO doc_tags (name) VALUES ('URGENT')", /UNIQUE/],
      ["INSERT INTO national_eval_imports (id, school_year, level, source_name, source_fingerprint) VALUES ('i3', '2026', 'CP', 'c.xlsx', 'abc')", /UNIQUE/],
      ["INSERT INTO national_eval_students (import_id, source_ordinal, source_display_name, student_id) VALUES ('i1', 2, 'z', 1)", /UNIQUE/],
      ["INSERT INTO national_eval_results (import_id, import_student_id, competency_id) VALUES ('i1', 2, 1)", /FOREIGN KEY/],
      ["INSERT INTO national_eval_results (import_id, import_student_id, competency_id, percentage) VALUES ('i1', 1, 1, 120)", /CHECK/],
      ["INSERT INTO national_eval_results (import_id, import_student_id, competency_id, score_possible) VALUES ('i1', 1, 1, 0)", /CHECK/],
      ["INSERT INTO appel_mobile_imports (class_ref, date, period) VALUES ('c1', '2026-10-01', 'matin')", /UNIQUE/],
    ];
    for (const [sql, error] of refused) await assert.rejects(db.execute(sql, []), error, sql);
    // One local pupil matched in two imports; two absences with the same (absent) mail.
    await db.execute("INSERT INTO mail_absences (student_name) VALUES ('A'), ('A')", []);
    assert.equal(await count(db, 'SELECT count(*) FROM national_eval_students WHERE student_id = 1'), 2);
  });
});

test('task and event revisions are renewed by every change and kept after deletion', async () => {
  await withSchemaDb(async (db) => {
    const { lastInsertId: t } = await db.execute("INSERT INTO tasks (title) VALUES ('t')", []);
    const rev = async () => (await one(db, 'SELECT revision FROM task_write_revisions WHERE task_id = $1', [t])).revision;
    const r1 = await rev();
    assert.match(r1, /^[0-9a-f]{32}$/);
    await db.execute("UPDATE tasks SET notes = 'n' WHERE id = $1", [t]);
    const r2 = await rev();
    assert.notEqual(r2, r1);
    await db.execute('DELETE FROM tasks WHERE id = $1', [t]);
    assert.notEqual(await rev(), r2);

    await db.execute("INSERT INTO class_teachers (id, full_name) VALUES (1, 'M. X')", []);
    const { lastInsertId: e } = await db.execute("INSERT INTO events (title, event_date) VALUES ('Conseil', '2026-11-01')", []);
    const eventRev = async () => (await one(db, 'SELECT revision FROM event_write_revisions WHERE event_id = $1', [e])).revision;
    const hostRev = async () => (await one(db, "SELECT revision FROM document_host_revisions WHERE host_type = 'event' AND host_id = $1", [e])).revision;
    const [e1, h1] = [await eventRev(), await hostRev()];
    await db.execute('INSERT OR IGNORE INTO event_attendees (event_id, teacher_id) VALUES ($1, 1)', [e]);
    const [e2, h2] = [await eventRev(), await hostRev()];
    assert.notEqual(e2, e1);
    assert.notEqual(h2, h1);
    await db.execute('INSERT OR IGNORE INTO event_attendees (event_id, teacher_id) VALUES ($1, 1)', [e]);
    assert.equal(await eventRev(), e2, 'an ignored insert renews nothing');
    await db.execute('DELETE FROM class_teachers WHERE id = 1', []);
    assert.equal(await count(db, 'SELECT count(*) FROM event_attendees'), 0);
    assert.notEqual(await eventRev(), e2);
    await db.execute('DELETE FROM events WHERE id = $1', [e]);
    assert.equal(await count(db, 'SELECT count(*) FROM event_write_revisions WHERE event_id = $1', [e]), 1);

    // The task triggers carry the exact texts the native task writer checks.
    const up = (row) => `INSERT INTO task_write_revisions(task_id,revision) VALUES(${row}.id,lower(hex(randomblob(16)))) ON CONFLICT(task_id) DO UPDATE SET revision=excluded.revision;`;
    const expected = {
      trg_task_write_insert_v1: `CREATE TRIGGER trg_task_write_insert_v1 AFTER INSERT ON tasks BEGIN ${up('NEW')} END`,
      trg_task_write_update_v1: `CREATE TRIGGER trg_task_write_update_v1 AFTER UPDATE ON tasks BEGIN ${up('OLD')} ${up('NEW')} END`,
      trg_task_write_delete_v1: `CREATE TRIGGER trg_task_write_delete_v1 AFTER DELETE ON tasks BEGIN ${up('OLD')} END`,
    };
    for (const [name, text] of Object.entries(expected)) {
      const row = await one(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = $1", [name]);
      assert.equal(triggerText.normalizeTriggerSql(row.sql), text);
    }
  });
});

test('document anchors follow the data and the file, not the timestamp', async () => {
  await withSchemaDb(async (db) => {
    await db.execute("INSERT INTO form_instances (type, host_type, host_id) VALUES ('ip_77', 'student', 9)", []);
    const anchor = async () => (await one(db, "SELECT revision FROM document_anchor_revisions WHERE host_type = 'student' AND host_id = 9 AND type = 'ip_77'")).revision;
    const a1 = await anchor();
    await db.execute("UPDATE form_instances SET updated_at = '2000-01-01 00:00:00'", []);
    assert.equal(await anchor(), a1);
    await db.execute("UPDATE form_instances SET file_path = '/tmp/x.pdf'", []);
    const a2 = await anchor();
    assert.notEqual(a2, a1);
    await assert.rejects(db.execute("INSERT INTO form_instances (type, host_type, host_id) VALUES ('ip_77', 'student', 9)", []), /UNIQUE/);
    await db.execute('DELETE FROM form_instances', []);
    assert.notEqual(await anchor(), a2);
  });
});

test('the journal writer settles its receipts through the triggers', async () => {
  await withSchemaDb(async (db) => {
    const receipt = (op, kind, payload) =>
      db.execute('INSERT INTO journal_write_receipts (operation_id, request_hash, kind, payload_json) VALUES ($1, $2, $3, $4)', [op, 'h', kind, JSON.stringify(payload)]);
    const read = (op) => one(db, 'SELECT entry_id, payload_json, result_revision, result_outcome FROM journal_write_receipts WHERE operation_id = $1', [op]);
    const revision = async (id) => (await one(db, 'SELECT revision FROM journal_entry_revisions WHERE entry_id = $1', [id]))?.revision;
    const fields = { entry_date: '2026-10-01', title: 'Conseil des maîtres', summary: 's', source_text: '<p>élève</p>', tags_json: null, search_text: 'élève absent', kind: 'cr' };

    await receipt('op1', 'create_snapshot', { ...fields, links: [{ target_type: 'student', target_id: 4 }] });
    const created = await read('op1');
    assert.equal(created.result_outcome, 'accepted');
    assert.equal(created.payload_json, null);
    assert.equal(created.result_revision, await revision(created.entry_id));
    const id = created.entry_id;
    assert.equal(await count(db, 'SELECT count(*) FROM journal_links WHERE entry_id = $1', [id]), 1);
    assert.equal(await count(db, "SELECT count(*) FROM journal_fts WHERE journal_fts MATCH 'eleve'"), 1);

    // A stale revision gives a settled, rejected receipt and an unchanged entry.
    await receipt('op2', 'snapshot', { ...fields, id, expected_revision: 'f'.repeat(32), title: 'autre', links: [] });
    assert.deepEqual(await read('op2'), { entry_id: id, payload_json: null, result_revision: null, result_outcome: 'rejected' });
    assert.equal((await one(db, 'SELECT title FROM direction_journal WHERE id = $1', [id])).title, fields.title);

    // Without the key the kind stays; JSON null puts back the default.
    const { kind, ...withoutKind } = fields;
    await receipt('op3', 'snapshot', { ...withoutKind, id, expected_revision: await revision(id), title: 'Conseil', links: [] });
    assert.equal((await read('op3')).result_outcome, 'accepted');
    assert.deepEqual(await one(db, 'SELECT title, kind FROM direction_journal WHERE id = $1', [id]), { title: 'Conseil', kind: 'cr' });
    assert.equal(await count(db, 'SELECT count(*) FROM journal_links WHERE entry_id = $1', [id]), 0);
    await receipt('op4', 'snapshot', { ...fields, kind: null, id, expected_revision: await revision(id), links: [{ target_type: 'task', target_id: 2 }] });
    assert.equal((await read('op4')).result_outcome, 'accepted');
    assert.equal((await one(db, 'SELECT kind FROM direction_journal WHERE id = $1', [id])).kind, 'note');

    // Only search_text changing keeps the revision; a link change renews it.
    const r = await revision(id);
    await db.execute("UPDATE direction_journal SET search_text = 'x' WHERE id = $1", [id]);
    assert.equal(await revision(id), r);
    await db.execute("INSERT INTO journal_links (entry_id, target_type, target_id) VALUES ($1, 'contact', 3)", [id]);
    assert.notEqual(await revision(id), r);

    await assert.rejects(receipt('op5', 'links', { entry_id: 999, links: [] }), /journal_write_entry_missing/);
    assert.equal(await read('op5'), undefined);

    const expected = await revision(id);
    await receipt('op6', 'delete_snapshot', { id, expected_revision: expected });
    assert.deepEqual(await read('op6'), { entry_id: id, payload_json: null, result_revision: expected, result_outcome: 'accepted' });
    assert.equal(await count(db, 'SELECT count(*) FROM direction_journal'), 0);
    assert.equal(await count(db, 'SELECT count(*) FROM journal_links'), 0);
  });
});

test('special-needs proposals and document versions keep their chain', async () => {
  await withSchemaDb(async (db, file) => {
    await db.execute("INSERT INTO students (id, last_name) VALUES (1, 'A')", []);
    await db.execute("INSERT INTO ebep_livrets (id, student_id, title) VALUES (1, 1, 'Suivi'), (2, 1, 'Clos')", []);
    await db.execute("UPDATE ebep_livrets SET status = 'clos' WHERE id = 2", []);
    await db.execute("INSERT INTO ebep_steps (id, livret_id, kind, title) VALUES (1, 1, 'ess', 'ESS'), (2, 1, 'pai', 'PAI'), (3, 2, 'ess', 'ESS close')", []);
    const propose = (step, pid) =>
      db.execute("INSERT INTO ebep_cr_proposals (meeting_step_id, proposal_id, kind, title, owner) VALUES ($1, $2, 'ppre', 'PPRE', 'moi')", [step, pid]);
    await assert.rejects(propose(2, 'p'), /invalid_cr_proposal_meeting/);
    await assert.rejects(propose(3, 'p'), /invalid_cr_proposal_meeting/);
    await propose(1, 'p1');
    const { device_step_id: made } = await one(db, "SELECT device_step_id FROM ebep_cr_proposals WHERE proposal_id = 'p1'");
    assert.deepEqual(await one(db, 'SELECT parent_step_id, kind, status FROM ebep_steps WHERE id = $1', [made]), { parent_step_id: 1, kind: 'ppre', status: 'a_faire' });
    await db.execute('DELETE FROM ebep_steps WHERE id = $1', [made]);
    assert.equal(await count(db, 'SELECT count(*) FROM ebep_cr_proposals'), 0);

    await db.execute("INSERT INTO documents (id, path) VALUES (1, '/d/v1.pdf'), (2, '/d/v2.pdf')", []);
    const version = (v, doc) =>
      db.execute("INSERT INTO ebep_document_versions (step_id, role, source, version, document_id, path_snapshot) VALUES (2, 'pai_signe', 'imported', $1, $2, $3)", [v, doc, `/d/v${v}.pdf`]);
    await version(1, 1);
    await version(2, 2);
    assert.deepEqual(await db.select('SELECT version, is_active, replaced_by_id IS NOT NULL AS replaced FROM ebep_document_versions ORDER BY version', []), [
      { version: 1, is_active: 0, replaced: 1 },
      { version: 2, is_active: 1, replaced: 0 },
    ]);
    assert.equal(await count(db, "SELECT count(*) FROM doc_links WHERE document_id = 2 AND ((target_type = 'ebep_step' AND target_id = 2) OR (target_type = 'student' AND target_id = 1))"), 2);
    // A step whose booklet vanished cannot give the pupil link: the whole insert fails.
    await db.execute("INSERT INTO documents (id, path) VALUES (3, '/d/v3.pdf')", []);
    sqlite3(file, 'PRAGMA foreign_keys = OFF; UPDATE ebep_steps SET livret_id = 99 WHERE id = 2;');
    await assert.rejects(version(3, 3), /ebep_document_student_link_failed/);
    assert.equal((await one(db, 'SELECT version FROM ebep_document_versions WHERE is_active = 1')).version, 2);
  });
});

test('cascades hold with foreign keys off', async () => {
  await withSchemaDb(async (db, file) => {
    sqlite3(
      file,
      `INSERT INTO students (id, last_name) VALUES (1, 'A');
       INSERT INTO classes (id, name) VALUES (1, 'CP');
       INSERT INTO edt_versions (id, starts_on) VALUES (1, '2026-09-01');
       INSERT INTO accompagnants (id, last_name, kind) VALUES (1, 'X', 'atsem');
       INSERT INTO edt_presences (version_id, subject_kind, subject_id, weekday, start_min, end_min) VALUES (1, 'accompagnant', 1, 1, 480, 720);
       INSERT INTO edt_assignments (version_id, accompagnant_id, target_kind, class_id, weekday, start_min, end_min) VALUES (1, 1, 'class', 1, 1, 480, 720);
       INSERT INTO form_instances (type, host_type, host_id) VALUES ('edt', 'class', 1);
       INSERT INTO dortoirs (id, name) VALUES (1, 'Dortoir');
       INSERT INTO dortoir_students VALUES (1, 1, datetime('now'));
       INSERT INTO national_eval_deposits (operation_id, import_id, school_year, level, imported_at, payload_json) VALUES ('o', 'i1', '2026', 'CP', 'now', '{}');
       INSERT INTO national_eval_imports (id, school_year, level, source_name, source_fingerprint) VALUES ('i1', '2026', 'CP', 'a', 'f1');
       INSERT INTO national_eval_imports (id, school_year, level, source_name, source_fingerprint, metadata_json) VALUES ('i2', '2026', 'CP', 'b', 'f2', '{"repairedFrom":"i1"}');
       INSERT INTO national_eval_students (id, import_id, source_ordinal, source_display_name, student_id) VALUES (1, 'i2', 1, 'x', 1);
       INSERT INTO national_eval_competencies (id, import_id, source_key, label) VALUES (1, 'i2', 'k', 'K');
       INSERT INTO national_eval_results (import_id, import_student_id, competency_id) VALUES ('i2', 1, 1);`,
    );
    sqlite3(file, 'PRAGMA foreign_keys = OFF; DELETE FROM classes WHERE id = 1; DELETE FROM dortoirs;');
    assert.equal(await count(db, 'SELECT count(*) FROM edt_assignments'), 0);
    assert.equal(await count(db, 'SELECT count(*) FROM form_instances'), 0);
    assert.equal(await count(db, 'SELECT count(*) FROM edt_presences'), 1, 'her presences stay');
    assert.equal(await count(db, 'SELECT count(*) FROM dortoir_students'), 0);
    sqlite3(file, 'PRAGMA foreign_keys = OFF; DELETE FROM edt_versions;');
    assert.equal(await count(db, 'SELECT count(*) FROM edt_presences'), 0);
    await db.execute('DELETE FROM students WHERE id = 1', []);
    assert.deepEqual(await one(db, 'SELECT student_id, match_status FROM national_eval_students'), { student_id: null, match_status: 'detached' });
    assert.equal(await count(db, 'SELECT count(*) FROM national_eval_results'), 1);
    sqlite3(file, 'PRAGMA foreign_keys = OFF; DELETE FROM national_eval_deposits;');
    for (const t of ['national_eval_imports', 'national_eval_students', 'national_eval_competencies', 'national_eval_results']) {
      assert.equal(await count(db, `SELECT count(*) FROM ${t}`), 0, t);
    }
  });
});

test('roll-call receipts and projections cannot be changed, removed or replaced', async () => {
  await withSchemaDb(async (db) => {
    const cols = "(receipt_seq, space_id, school_hash, wire, kind, id, revision, series, source_json, receipt_json, legacy_attested)";
    await db.execute(`INSERT INTO appel_mobile_receipts ${cols} VALUES (1, 's', 'h', 'w', 'k', 1, 1, 'a', '{}', '{}', 0)`, []);
    await db.execute("INSERT INTO appel_mobile_receipt_projections VALUES (1, 't', '{}')", []);
    for (const sql of [
      'UPDATE appel_mobile_receipts SET series = 1',
      'DELETE FROM appel_mobile_receipts',
      `INSERT OR REPLACE INTO appel_mobile_receipts ${cols} VALUES (2, 's', 'h', 'w', 'k', 1, 1, 'b', '{}', '{}', 0)`,
      `INSERT OR REPLACE INTO appel_mobile_receipts ${cols} VALUES (1, 's', 'h', 'w', 'k', 2, 1, 'b', '{}', '{}', 0)`,
      "UPDATE appel_mobile_receipt_projections SET postimage = '[]'",
      'DELETE FROM appel_mobile_receipt_projections',
      "INSERT OR REPLACE INTO appel_mobile_receipt_projections VALUES (1, 't', '[]')",
    ]) {
      await assert.rejects(db.execute(sql, []), /appel_receipt_immutable/, sql);
    }
    assert.match(schemaText.SCHEMA_SQL, /-- BEGIN APPEL RECEIPTS\n[\s\S]*appel_mobile_receipt_projections[\s\S]*-- END APPEL RECEIPTS/);
  });
});
