import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { schema, runner, withDb, sqlite3, one, tempFile } from './support.mjs';

const here = new URL('.', import.meta.url);
const read = (name) => readFileSync(new URL(name, here), 'utf8');
const MAIL_STORE = read('../schema/010MailStore.sql');

/** A database of an older version, built by its script over the old register. */
function fixture(file, version, extra = '') {
  sqlite3(file, `${MAIL_STORE}\n${read('fixtures/oldSchool.sql')}\n${extra}\n${read(`fixtures/${version}.sql`)}`);
}

async function userTableCounts(db) {
  const tables = await db.select(
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '%fts%' ORDER BY name",
    [],
  );
  const counts = {};
  for (const { name } of tables) counts[name] = Number((await one(db, `SELECT count(*) AS n FROM "${name}"`)).n);
  return counts;
}

async function assertSound(db) {
  assert.equal(await runner.readUserVersion(db), 39);
  assert.equal((await one(db, 'PRAGMA integrity_check')).integrity_check, 'ok');
  assert.deepEqual(await db.select('PRAGMA foreign_key_check', []), []);
}

async function withFixture(version, fn, extra = '') {
  const { file, cleanup } = tempFile();
  try {
    fixture(file, version, extra);
    await withDb((db) => fn(db, file), { file });
  } finally {
    cleanup();
  }
}

// An unrelated trigger naming a table that no longer exists: the rebuilds
// rename through it and the column drops set it aside for the drop. The second
// form has already lost the pupils' roll-call number.
const DANGLING = 'CREATE TABLE gone (a); CREATE TRIGGER dangling AFTER INSERT ON events BEGIN DELETE FROM gone; END; DROP TABLE gone;';
const DANGLING_NO_APPEL_NUM = `DROP INDEX idx_students_appel_num; ALTER TABLE students DROP COLUMN appel_num; ${DANGLING}`;

for (const [version, extra] of [
  ['v0', ''], ['v12', ''], ['v18', ''], ['v21', ''],
  ['v0', DANGLING], ['v18', DANGLING], ['v18', DANGLING_NO_APPEL_NUM], ['v21', DANGLING_NO_APPEL_NUM],
]) {
  test(`a ${version} database${extra ? ` with a dangling trigger${extra === DANGLING ? '' : ', appel_num gone'}` : ''} migrates to 39 with its rows`, async () => {
    await withFixture(
      version,
      async (db) => {
        const before = await userTableCounts(db);
        await schema.ensureSchema(db);
        await assertSound(db);
        const after = await userTableCounts(db);
        for (const [table, n] of Object.entries(before)) {
          if (table === 'ebep_records') continue; // moved into booklets by its migration
          assert.equal(after[table], n, table);
        }
        if (version === 'v0') {
          assert.equal(after.ebep_records, undefined);
          assert.equal(after.ebep_livrets, 1);
          assert.equal(after.ebep_steps, 2);
        }
        // The rebuilds kept the ids, the links and the data rewrites happened.
        assert.deepEqual(await db.select('SELECT student_id, contact_id FROM student_parents ORDER BY student_id', []), [
          { student_id: 1, contact_id: 1 },
          { student_id: 2, contact_id: 2 },
        ]);
        assert.deepEqual(await one(db, 'SELECT email, civilite FROM contacts WHERE id = 2'), { email: null, civilite: 'MME' });
        assert.deepEqual(await db.select('SELECT id, birth_date FROM students ORDER BY id', []).then((r) => r.map((x) => x.birth_date)), [
          '2014-12-25', '05/12/2014', '2015-03-15', '2014-01-02',
        ]);
        assert.equal(await db.select("SELECT 1 FROM pragma_table_info('students') WHERE name = 'appel_num'", []).then((r) => r.length), 0);
        assert.deepEqual(await one(db, "SELECT size_bytes FROM attachment_filings WHERE filename = 'sortie.pdf'"), { size_bytes: 1234 });
        assert.equal(Number((await one(db, 'SELECT count(*) AS n FROM student_years')).n), 4);
        assert.equal(Number((await one(db, "SELECT count(*) AS n FROM class_teachers WHERE class_id IS NOT NULL")).n), 2);
        assert.equal(Number((await one(db, 'SELECT count(*) AS n FROM event_attendees')).n), 2);
        if (version === 'v18' || version === 'v21') {
          assert.equal((await one(db, 'SELECT submitted_at FROM appel_mobile_imports')).submitted_at, '2025-07-01 08:00:00');
        }
      },
      extra,
    );
  });
}

test('a batch rebuild whose guard counts a lost row leaves the database as it was', async () => {
  // A leftover table of an interrupted earlier attempt carries a trigger that loses a guardian link.
  const sabotage =
    'CREATE TABLE contacts_nullable_email (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, full_name TEXT, phone TEXT, role TEXT, structure TEXT, notes TEXT, category TEXT, ' +
    "kind TEXT DEFAULT 'other', status TEXT NOT NULL DEFAULT 'active', civilite TEXT, usage_name TEXT, last_name TEXT, first_name TEXT, address TEXT, postal_code TEXT, commune TEXT, " +
    'country TEXT, phone_home TEXT, phone_work TEXT, phone_mobile TEXT, pcs TEXT, address_authorization TEXT, created_at TEXT, updated_at TEXT);' +
    'CREATE TRIGGER sabotage AFTER INSERT ON contacts_nullable_email BEGIN DELETE FROM student_parents WHERE contact_id = NEW.id; END;';
  await withFixture(
    'v18',
    async (db, file) => {
      await assert.rejects(schema.ensureSchema(db), /CHECK constraint failed/);
      assert.equal(await runner.readUserVersion(db), 18);
      assert.equal(Number((await one(db, 'SELECT count(*) AS n FROM student_parents')).n), 2);
      assert.match((await one(db, "SELECT sql FROM sqlite_master WHERE name = 'contacts'")).sql, /email TEXT NOT NULL/);
      assert.equal(sqlite3(file, 'PRAGMA foreign_keys;').trim(), '0');
    },
    sabotage,
  );
});

test('an attachment-filings rebuild interrupted between the drop and the rename completes at the next opening', async () => {
  await withFixture('v21', async (db, file) => {
    await schema.ensureSchema(db);
    // The interruption is staged with the command-line tool.
    sqlite3(
      file,
      `CREATE TABLE attachment_filings_sized AS SELECT * FROM attachment_filings;
       DROP TABLE attachment_filings;
       PRAGMA user_version = 22;`,
    );
    await schema.ensureSchema(db);
    await assertSound(db);
    assert.equal(Number((await one(db, 'SELECT count(*) AS n FROM attachment_filings')).n), 2);
    assert.equal(Number((await one(db, "SELECT count(*) AS n FROM sqlite_master WHERE name = 'attachment_filings_sized'")).n), 0);
  });
});
