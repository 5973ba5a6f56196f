import test from 'node:test';
import assert from 'node:assert/strict';
import { schema, runner, withDb, withSchemaDb, one, recordLogs } from './support.mjs';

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
