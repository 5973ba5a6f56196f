import test from 'node:test';
import assert from 'node:assert/strict';
import { schema, runner, withDb, withSchemaDb, sqlite3, one, recordLogs } from './support.mjs';

const { IMPERATIVE_MIGRATIONS } = await import('../migrations.js');
const byVersion = (v) => IMPERATIVE_MIGRATIONS.find((m) => m.version === v);

test('a new database skips exactly the migrations whose condition is false and ends at 39', async () => {
  assert.equal(IMPERATIVE_MIGRATIONS.length, 32);
  await withDb(async (db) => {
    const logs = recordLogs();
    await schema.ensureSchema(db);
    const versions = (message) => logs.filter((l) => l.scope === 'schema.imperative' && l.message === message).map((l) => l.data.version);
    assert.deepEqual(versions('skipped (when=false)'), [3, 8, 9, 19, 22, 23, 31, 36, 37]);
    assert.equal(versions('applying').length, 23);
    assert.equal(await runner.readUserVersion(db), 39);
    assert.equal((await one(db, 'PRAGMA integrity_check')).integrity_check, 'ok');
    assert.deepEqual(await db.select('PRAGMA foreign_key_check', []), []);
    assert.equal(logs.filter((l) => l.level !== 'info').length, 0, JSON.stringify(logs.filter((l) => l.level !== 'info')));
  });
});

// Runs one migration's statements on a database at the current schema.
async function run(db, version) {
  await runner.runImperativeMigrations(db, version - 1, [byVersion(version)]);
}

test('stored values are rewritten as the conversions say', async () => {
  await withSchemaDb(async (db) => {
    const cases = [
      // [version, table, column, before, after]
      [27, 'students', 'birth_date', '25/12/2014', '2014-12-25'],
      [27, 'students', 'birth_date', '15/3/2015', '2015-03-15'],
      [27, 'students', 'birth_date', '05/12/2014', '05/12/2014'],
      [27, 'students', 'birth_date', '2014-12-25', '2014-12-25'],
      [28, 'appel_mobile_imports', 'submitted_at', '2025-07-01 10:00:00', '2025-07-01 08:00:00'],
      [28, 'appel_mobile_imports', 'submitted_at', '2025-01-15 10:00:00', '2025-01-15 09:00:00'],
      [28, 'appel_mobile_imports', 'submitted_at', '2025-10-26 02:30:00', '2025-10-26 02:30:00'],
      [28, 'appel_mobile_imports', 'submitted_at', '2025-03-30 02:30:00', '2025-03-30 02:30:00'],
      [28, 'appel_mobile_imports', 'submitted_at', '2025-03-30 03:00:00', '2025-03-30 01:00:00'],
      [28, 'appel_mobile_imports', 'submitted_at', '2025-10-26 03:00:00', '2025-10-26 02:00:00'],
      [28, 'appel_mobile_imports', 'submitted_at', '2025-07-01T08:00:00Z', '2025-07-01T08:00:00Z'],
      [30, 'contacts', 'civilite', ' Monsieur ', 'M'],
      [30, 'contacts', 'civilite', ' mr. ', 'M'],
      [30, 'contacts', 'civilite', 'Madame', 'MME'],
      [30, 'contacts', 'civilite', 'mademoiselle', 'MLLE'],
      [30, 'contacts', 'civilite', 'Dr', 'Dr'],
    ];
    const insert = {
      students: (v) => db.execute('INSERT INTO students (last_name, birth_date) VALUES ($1, $2)', ['x', v]),
      appel_mobile_imports: (v, i) => db.execute("INSERT INTO appel_mobile_imports (class_ref, date, period, submitted_at) VALUES ($1, '2025-01-01', 'matin', $2)", [`c${i}`, v]),
      contacts: (v, i) => db.execute('INSERT INTO contacts (email, full_name, civilite) VALUES ($1, $2, $3)', [`p${i}@x.fr`, 'P', v]),
    };
    const rows = [];
    for (const [i, [version, table, column, before]] of cases.entries()) {
      const { lastInsertId } = await insert[table](before, i);
      rows.push({ version, table, column, id: lastInsertId });
    }
    for (const v of [27, 28, 30]) await run(db, v);
    for (const [i, [version, table, column, before, after]] of cases.entries()) {
      const got = (await one(db, `SELECT ${column} AS v FROM ${table} WHERE id = $1`, [rows[i].id])).v;
      assert.equal(got, after, `migration ${version}: ${before}`);
    }

    // Class levels from the active pupils, in school order.
    const levels = [['A', ['CE1', 'CP']], ['B', ['gs ', 'CP', 'ULIS', 'CP']], ['C', []]];
    for (const [name, pupils] of levels) {
      const { lastInsertId: c } = await db.execute("INSERT INTO classes (name, level) VALUES ($1, 'old')", [name]);
      for (const level of pupils) await db.execute('INSERT INTO students (last_name, level, class_id) VALUES ($1, $2, $3)', ['p', level, c]);
    }
    await db.execute("INSERT INTO students (last_name, level, class_id, status) SELECT 'gone', 'CM2', id, 'radiated' FROM classes WHERE name = 'A'", []);
    await run(db, 29);
    assert.deepEqual(await db.select("SELECT name, level FROM classes WHERE name IN ('A', 'B', 'C') ORDER BY name", []), [
      { name: 'A', level: 'CP-CE1' },
      { name: 'B', level: 'GS-CP-ULIS' },
      { name: 'C', level: 'old' },
    ]);
  });
});

test('PAI documents enter the version register, get their links, and renewals become annexes', async () => {
  await withSchemaDb(async (db) => {
    await db.execute("INSERT INTO students (id, last_name) VALUES (1, 'A')", []);
    await db.execute("INSERT INTO ebep_livrets (id, student_id, title) VALUES (1, 1, 'PAI asthme')", []);
    await db.execute("INSERT INTO ebep_steps (id, livret_id, kind, title) VALUES (1, 1, 'pai', 'PAI')", []);
    const data = { pai_signe_path: ' /d/signe.pdf ', protocole: { signed_document_version_id: null, valide_le: '2025-09-10' } };
    await db.execute("INSERT INTO form_instances (type, host_type, host_id, data_json, file_path) VALUES ('pai_national', 'ebep_step', 1, $1, ' /d/pai.pdf ')", [JSON.stringify(data)]);
    // Re-entry checks: a valid school year on step 1, an impossible one on step 2.
    await db.execute("INSERT INTO ebep_steps (id, livret_id, kind, title) VALUES (2, 1, 'pai', 'PAI 2')", []);
    for (const [step, annee, path] of [[1, '2025-2026', '/d/r1.pdf'], [2, '2025-2027', '/d/bad.pdf']]) {
      await db.execute("INSERT INTO form_instances (type, host_type, host_id, data_json, file_path) VALUES ('pai_rentree', 'ebep_step', $1, $2, $3)", [step, JSON.stringify({ annee }), path]);
    }
    await run(db, 32);
    await run(db, 32); // idempotent
    assert.deepEqual(await db.select('SELECT step_id, role, cycle_key, source, version, is_active, path_snapshot FROM ebep_document_versions ORDER BY id', []), [
      { step_id: 1, role: 'dossier_initial', cycle_key: '', source: 'generated', version: 1, is_active: 1, path_snapshot: '/d/pai.pdf' },
      { step_id: 1, role: 'pai_signe', cycle_key: '', source: 'imported', version: 1, is_active: 1, path_snapshot: '/d/signe.pdf' },
      { step_id: 1, role: 'verification_rentree', cycle_key: '2025-2026', source: 'generated', version: 1, is_active: 1, path_snapshot: '/d/r1.pdf' },
    ]);
    await db.execute('DELETE FROM doc_links', []);
    await run(db, 33);
    assert.equal(Number((await one(db, "SELECT count(*) AS n FROM doc_links WHERE target_type = 'student' AND target_id = 1")).n), 3);

    // The signed version named as a renewal becomes the annex of that date; the form forgets it.
    const { id: signed } = await one(db, "SELECT id FROM ebep_document_versions WHERE role = 'pai_signe'");
    const withRenewal = { ...data, entree: { renouvellements: [{ document_version_id: signed, date: '2026-09-01' }] }, protocole: { signed_document_version_id: signed, valide_le: '2025-09-10' } };
    await db.execute("UPDATE form_instances SET data_json = $1 WHERE type = 'pai_national'", [JSON.stringify(withRenewal)]);
    await run(db, 38);
    assert.deepEqual(await one(db, 'SELECT role, cycle_key, is_active FROM ebep_document_versions WHERE id = $1', [signed]), { role: 'pai_renouvellement', cycle_key: '2026-09-01', is_active: 1 });
    const form = JSON.parse((await one(db, "SELECT data_json FROM form_instances WHERE type = 'pai_national'")).data_json);
    assert.deepEqual(form.protocole, { signed_document_version_id: null, valide_le: null });
  });
});

test('pupils and schooling rows are pointed at the class of their school year', async () => {
  await withSchemaDb(async (db, file) => {
    sqlite3(
      file,
      `INSERT INTO school_years (year, status) VALUES ('2024-2025', 'closed'), ('2025-2026', 'open');
       INSERT INTO classes (id, name, year) VALUES (1, 'CP A', '2024-2025'), (2, 'CP A', '2025-2026'), (3, 'CLIS', '2024-2025');
       INSERT INTO students (id, last_name, class_id) VALUES (1, 'Namesake', 1), (2, 'Orphan', 3);
       -- A schooling row written before the school-year triggers existed.
       DROP TRIGGER trg_student_year_class_insert;
       INSERT INTO student_years (student_id, year, class_id) VALUES (1, '2025-2026', 1);`,
    );
    await run(db, 39);
    assert.deepEqual(await db.select('SELECT id, class_id FROM students ORDER BY id', []), [
      { id: 1, class_id: 2 },
      { id: 2, class_id: null },
    ]);
    assert.equal((await one(db, "SELECT class_id FROM student_years WHERE student_id = 1 AND year = '2025-2026'")).class_id, 2);
  });
});

test('the current school year turns on 1 September at midnight local time', async () => {
  const { CURRENT_SCHOOL_YEAR_SQL } = await import('../migrations/schoolYearSql.js');
  assert.equal((CURRENT_SCHOOL_YEAR_SQL.match(/'now', 'localtime'/g) ?? []).length, 5);
  await withDb(async (db) => {
    for (const [localTime, year] of [['2026-08-15 12:00:00', '2025-2026'], ['2026-08-31 23:59:59', '2025-2026'], ['2026-09-01 00:30:00', '2026-2027'], ['2027-01-10 08:00:00', '2026-2027']]) {
      const sql = CURRENT_SCHOOL_YEAR_SQL.replaceAll("'now', 'localtime'", `'${localTime}'`);
      assert.equal((await one(db, `SELECT ${sql} AS y`)).y, year, localTime);
    }
  });
});
