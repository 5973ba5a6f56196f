import test from 'node:test';
import assert from 'node:assert/strict';
import { schema, studentEntry, triggerText, withDb, withSchemaDb, sqlite3, one, names, tempFile } from './support.mjs';

const { normalizeTriggerSql } = triggerText;
const { STUDENT_ENTRY_ENTITIES, installStudentEntryTriggers } = studentEntry;

const MANUAL_DELETE =
  "CREATE TRIGGER trg_students_cascade_manual_delete BEFORE DELETE ON students FOR EACH ROW BEGIN DELETE FROM form_instances WHERE host_type = 'student' AND host_id = OLD.id; DELETE FROM form_instances WHERE host_type = 'ebep_step' AND host_id IN (SELECT es.id FROM ebep_steps es JOIN ebep_livrets el ON el.id = es.livret_id WHERE el.student_id = OLD.id); DELETE FROM ebep_document_versions WHERE step_id IN (SELECT es.id FROM ebep_steps es JOIN ebep_livrets el ON el.id = es.livret_id WHERE el.student_id = OLD.id); DELETE FROM ebep_steps WHERE livret_id IN (SELECT id FROM ebep_livrets WHERE student_id = OLD.id); DELETE FROM ebep_livrets WHERE student_id = OLD.id; DELETE FROM absenteisme_reports WHERE student_id = OLD.id; DELETE FROM ip_reports WHERE student_id = OLD.id; DELETE FROM doc_link_dismissed WHERE student_id = OLD.id; DELETE FROM student_photos WHERE student_id = OLD.id; DELETE FROM student_onde_fiche_details WHERE student_id = OLD.id; DELETE FROM student_authorized_people WHERE student_id = OLD.id; DELETE FROM student_parents WHERE student_id = OLD.id; DELETE FROM student_parent_unlinked WHERE student_id = OLD.id; DELETE FROM student_years WHERE student_id = OLD.id; UPDATE mail_absences SET student_id = NULL WHERE student_id = OLD.id; END";

const CLASS_UPDATE =
  "CREATE TRIGGER trg_student_entry_class_update_v1 AFTER UPDATE ON classes WHEN OLD.id IS NOT NEW.id OR OLD.name IS NOT NEW.name OR OLD.year IS NOT NEW.year OR OLD.level IS NOT NEW.level OR OLD.cycle IS NOT NEW.cycle BEGIN INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('class',CAST(OLD.id AS TEXT),lower(hex(randomblob(16)))) ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision; INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('class',CAST(NEW.id AS TEXT),lower(hex(randomblob(16)))) ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision; UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1; END";

// The revision trigger text, piece by piece, as the native writer expects it.
function expectedRevisionTrigger({ entity, table, key, fields }, event) {
  const keyOf = (row) => (key.length === 2 ? `${row}.student_id || ':' || ${row}.contact_id` : key[0] === 'id' ? `CAST(${row}.id AS TEXT)` : `${row}.year`);
  const renew = (row) =>
    `INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('${entity}',${keyOf(row)},lower(hex(randomblob(16)))) ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;`;
  const parts = [`CREATE TRIGGER trg_student_entry_${entity}_${event}_v1 AFTER ${event.toUpperCase()} ON ${table}`];
  if (event === 'update') {
    const cols = [...(entity === 'year' ? [] : ['id']), ...fields];
    parts.push('WHEN ' + cols.map((c) => `OLD.${c} IS NOT NEW.${c}`).join(' OR '));
  }
  parts.push('BEGIN');
  if (event === 'update') parts.push(renew('OLD'), renew('NEW'));
  else parts.push(renew(event === 'insert' ? 'NEW' : 'OLD'));
  parts.push('UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;', 'END');
  return parts.join(' ');
}

const installedSql = async (db, name) =>
  (await one(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = $1", [name]))?.sql;

test('the fixed-text triggers are installed with exactly the texts the native writers fingerprint', async () => {
  await withSchemaDb(async (db) => {
    assert.equal(normalizeTriggerSql(await installedSql(db, 'trg_students_cascade_manual_delete')), MANUAL_DELETE);
    assert.equal(normalizeTriggerSql(await installedSql(db, 'trg_student_entry_class_update_v1')), CLASS_UPDATE);
    let count = 0;
    for (const entity of STUDENT_ENTRY_ENTITIES) {
      for (const event of ['insert', 'update', 'delete']) {
        const name = `trg_student_entry_${entity.entity}_${event}_v1`;
        assert.equal(normalizeTriggerSql(await installedSql(db, name)), expectedRevisionTrigger(entity, event), name);
        count += 1;
      }
    }
    assert.equal(count, 21);
  });
});

test('trigger comparison ignores whitespace and IF NOT EXISTS, never a token', () => {
  const spaced = CLASS_UPDATE.replaceAll(' ', '\n   ').replace('TRIGGER ', 'TRIGGER IF NOT EXISTS ') + ';';
  assert.equal(normalizeTriggerSql(spaced), CLASS_UPDATE);
  assert.notEqual(normalizeTriggerSql(CLASS_UPDATE.replace('OLD.cycle', 'OLD.level')), CLASS_UPDATE);
});

test('the strict installation accepts whitespace changes and refuses a trigger changed by one token', async () => {
  await withSchemaDb(async (db) => {
    await installStudentEntryTriggers(db, true);
    const stored = await installedSql(db, 'trg_student_entry_year_delete_v1');
    await db.execute('DROP TRIGGER trg_student_entry_year_delete_v1', []);
    await db.execute(stored.replaceAll(' ', '  \n'), []);
    await installStudentEntryTriggers(db, true);
    await db.execute('DROP TRIGGER trg_student_entry_year_delete_v1', []);
    await db.execute(stored.replace('OLD.year', 'OLD.status'), []);
    await assert.rejects(installStudentEntryTriggers(db, true), { message: 'student_entry_schema_mismatch' });
    // The lenient pass of the next start leaves a foreign text in place, too.
    await schema.ensureSchema(db);
    assert.match(await installedSql(db, 'trg_student_entry_year_delete_v1'), /OLD\.status/);
  });
});

test('a classes table without cycle gets no class update trigger; the strict mode refuses it', async () => {
  const { file, cleanup } = tempFile();
  try {
    sqlite3(file, "CREATE TABLE classes (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, year TEXT NOT NULL DEFAULT '', level TEXT, created_at TEXT, updated_at TEXT, UNIQUE(name, year));");
    await withDb(async (db) => {
      // Step 8 would add cycle if it were in the column map; it is not, so it stays missing.
      await schema.ensureSchema(db);
      const triggers = await names(db, 'trigger');
      assert.ok(triggers.includes('trg_student_entry_class_insert_v1'));
      assert.ok(triggers.includes('trg_student_entry_class_delete_v1'));
      assert.ok(!triggers.includes('trg_student_entry_class_update_v1'));
      assert.equal(triggers.filter((n) => n.startsWith('trg_student_entry_')).length, 20);
      await assert.rejects(installStudentEntryTriggers(db, true), { message: 'student_entry_schema_mismatch' });
    }, { file });
  } finally {
    cleanup();
  }
});

test('a revision trigger whose columns are gone is dropped before anything else runs', async () => {
  await withSchemaDb(async (db, file) => {
    // Rebuild classes without cycle from outside, as an old program would have it.
    sqlite3(
      file,
      "PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON; CREATE TABLE classes_new (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, year TEXT NOT NULL DEFAULT '', level TEXT, appel_sub_pin TEXT, created_at TEXT, updated_at TEXT, UNIQUE(name, year)); " +
        'DROP TABLE classes; ALTER TABLE classes_new RENAME TO classes; ' +
        'CREATE TRIGGER trg_student_entry_class_update_v1 AFTER UPDATE ON classes WHEN OLD.name IS NOT NEW.name BEGIN SELECT 1; END;',
    );
    await db.execute("INSERT INTO classes (name) VALUES ('CP')", []);
    await db.execute("UPDATE classes SET name = 'CP A'", []); // the foreign trigger needs no missing column
    await studentEntry.dropStaleStudentEntryTriggers(db);
    assert.ok((await names(db, 'trigger')).includes('trg_student_entry_class_update_v1'), 'a foreign text is never dropped');
    await db.execute('DROP TRIGGER trg_student_entry_class_update_v1', []);
    await db.execute(CLASS_UPDATE, []); // our text, naming the missing column cycle
    await assert.rejects(db.execute("UPDATE classes SET name = 'CP B'", []), /no such column/);
    await studentEntry.dropStaleStudentEntryTriggers(db);
    assert.ok(!(await names(db, 'trigger')).includes('trg_student_entry_class_update_v1'));
    await db.execute("UPDATE classes SET name = 'CP B'", []);
  });
});

test('revisions follow the fields the register writer cares about', async () => {
  await withSchemaDb(async (db) => {
    const lookup = async () => (await one(db, 'SELECT revision FROM student_entry_lookup WHERE id = 1')).revision;
    const revision = async (entity, key) =>
      (await one(db, 'SELECT revision FROM student_entry_revisions WHERE entity = $1 AND entity_key = $2', [entity, key]))?.revision;
    const { lastInsertId: s } = await db.execute("INSERT INTO students (last_name, level) VALUES ('Martin', 'CP')", []);
    const { lastInsertId: c } = await db.execute("INSERT INTO contacts (full_name) VALUES ('M. Martin')", []);
    const key = String(s);
    const r1 = await revision('student', key);
    const l1 = await lookup();
    assert.match(r1, /^[0-9a-f]{32}$/);
    await db.execute("UPDATE students SET appel_ref = 4, updated_at = '2000-01-01' WHERE id = $1", [s]);
    assert.equal(await revision('student', key), r1);
    assert.equal(await lookup(), l1);
    await db.execute("UPDATE students SET level = 'CE1' WHERE id = $1", [s]);
    assert.notEqual(await revision('student', key), r1);
    assert.notEqual(await lookup(), l1);

    await db.execute('INSERT INTO student_parents (student_id, contact_id) VALUES ($1, $2)', [s, c]);
    const pair = `${s}:${c}`;
    const p1 = await revision('parent', pair);
    const l2 = await lookup();
    await db.execute('DELETE FROM student_parents WHERE student_id = $1', [s]);
    assert.ok((await revision('parent', pair)) && (await revision('parent', pair)) !== p1);
    assert.notEqual(await lookup(), l2);
  });
});

test('every register row has a revision after a start on an existing database', async () => {
  const { file, cleanup } = tempFile();
  try {
    await withDb((db) => schema.ensureSchema(db), { file });
    sqlite3(
      file,
      "DELETE FROM student_entry_revisions; INSERT INTO classes (name, year) VALUES ('CP', '2026-2027'); INSERT INTO school_years (year) VALUES ('2026-2027'); INSERT INTO students (last_name) VALUES ('A'), ('B'); DELETE FROM student_entry_revisions;",
    );
    await withDb(async (db) => {
      await schema.ensureSchema(db);
      const rows = await db.select('SELECT entity, count(*) AS n FROM student_entry_revisions GROUP BY entity ORDER BY entity', []);
      assert.deepEqual(rows, [
        { entity: 'class', n: 1 },
        { entity: 'student', n: 2 },
        { entity: 'year', n: 1 },
      ]);
    }, { file });
  } finally {
    cleanup();
  }
});

test('register constraints: classes per year, one open year, authorised people, roll-call references', async () => {
  await withSchemaDb(async (db) => {
    await db.execute("INSERT INTO classes (name, year) VALUES ('CE1 A', '2026-2027'), ('CE1 A', '2027-2028')", []);
    await assert.rejects(db.execute("INSERT INTO classes (name, year) VALUES ('CE1 A', '2026-2027')", []), /UNIQUE/);
    await db.execute("INSERT INTO classes (name) VALUES ('CM2')", []);
    await assert.rejects(db.execute("INSERT INTO classes (name) VALUES ('CM2')", []), /UNIQUE/);

    await db.execute("INSERT INTO school_years (year) VALUES ('2026-2027')", []);
    await assert.rejects(db.execute("INSERT INTO school_years (year) VALUES ('2027-2028')", []), /UNIQUE/);

    const { lastInsertId: s } = await db.execute("INSERT INTO students (last_name) VALUES ('Martin')", []);
    const person = (pickup, emergency, phone) =>
      db.execute(
        "INSERT INTO student_authorized_people (student_id, first_name, last_name, relationship, phone, pickup_authorized, emergency_contact) VALUES ($1, 'A', 'B', 'tante', $2, $3, $4)",
        [s, phone, pickup, emergency],
      );
    await person(1, 0, null);
    await person(0, 1, '06 00 00 00 00');
    await assert.rejects(person(0, 0, '06'), /CHECK/);
    await assert.rejects(person(0, 1, '   '), /CHECK/);

    await db.execute('UPDATE students SET appel_ref = 7 WHERE id = $1', [s]);
    await db.execute("INSERT INTO students (last_name) VALUES ('Sans'), ('Réf')", []);
    await assert.rejects(db.execute("INSERT INTO students (last_name, appel_ref) VALUES ('Double', 7)", []), /UNIQUE/);

    await db.execute("INSERT INTO contacts (email) VALUES ('Parent@Ex.fr'), (NULL), (NULL)", []);
    await assert.rejects(db.execute("INSERT INTO contacts (email) VALUES ('parent@ex.fr')", []), /UNIQUE/);
  });
});

test('yearly rows must use a class of their own year', async () => {
  await withSchemaDb(async (db) => {
    await db.execute("INSERT INTO school_years (year, status) VALUES ('2026-2027', 'open')", []);
    const { lastInsertId: c26 } = await db.execute("INSERT INTO classes (name, year) VALUES ('CP', '2026-2027')", []);
    const { lastInsertId: c27 } = await db.execute("INSERT INTO classes (name, year) VALUES ('CP', '2027-2028')", []);
    const { lastInsertId: s } = await db.execute("INSERT INTO students (last_name) VALUES ('A')", []);
    await assert.rejects(
      db.execute("INSERT INTO student_years (student_id, year, class_id) VALUES ($1, '2026-2027', $2)", [s, c27]),
      /student_year_class_mismatch/,
    );
    await db.execute("INSERT INTO student_years (student_id, year, class_id) VALUES ($1, '2026-2027', $2)", [s, c26]);
    await assert.rejects(db.execute('UPDATE student_years SET class_id = $1', [c27]), /student_year_class_mismatch/);
    await assert.rejects(db.execute("UPDATE classes SET year = '2025-2026' WHERE id = $1", [c26]), /student_year_class_mismatch/);
  });
});

test('advancing a school year copies classes and teachers, moves active pupils and mirrors both years', async () => {
  await withSchemaDb(async (db) => {
    await db.execute("INSERT INTO school_years (year) VALUES ('2026-2027')", []);
    const { lastInsertId: cp } = await db.execute("INSERT INTO classes (name, year, level, cycle) VALUES ('CP', '2026-2027', 'CP', '2')", []);
    await db.execute("INSERT INTO class_teachers (class_id, full_name, email, appel_pin) VALUES ($1, 'Anne Roux', 'a@ex.fr', '123456')", [cp]);
    const { lastInsertId: active } = await db.execute("INSERT INTO students (last_name, class_id, level) VALUES ('Actif', $1, 'CP')", [cp]);
    const { lastInsertId: gone } = await db.execute("INSERT INTO students (last_name, class_id, status) VALUES ('Parti', $1, 'radiated')", [cp]);

    await db.execute("INSERT INTO school_year_advances (annee, suivante) VALUES ('2026-2027', '2027-2028')", []);

    const years = await db.select('SELECT year, status, closed_at IS NOT NULL AS closed FROM school_years ORDER BY year', []);
    assert.deepEqual(years, [
      { year: '2026-2027', status: 'closed', closed: 1 },
      { year: '2027-2028', status: 'open', closed: 0 },
    ]);
    const next = await one(db, "SELECT id, level, cycle FROM classes WHERE name = 'CP' AND year = '2027-2028'");
    assert.deepEqual({ level: next.level, cycle: next.cycle }, { level: 'CP', cycle: '2' });
    assert.deepEqual(await db.select('SELECT full_name, email, appel_pin FROM class_teachers WHERE class_id = $1', [next.id]), [
      { full_name: 'Anne Roux', email: 'a@ex.fr', appel_pin: null },
    ]);
    assert.equal((await one(db, 'SELECT class_id FROM students WHERE id = $1', [active])).class_id, next.id);
    assert.equal((await one(db, 'SELECT class_id FROM students WHERE id = $1', [gone])).class_id, cp);
    const yearly = await db.select('SELECT student_id, year, class_id FROM student_years ORDER BY year, student_id', []);
    assert.deepEqual(yearly, [
      { student_id: active, year: '2026-2027', class_id: cp },
      { student_id: active, year: '2027-2028', class_id: next.id },
    ]);

    await assert.rejects(
      db.execute("INSERT INTO school_year_advances (annee, suivante) VALUES ('2026-2027', '2028-2029')", []),
      /school_year_advance_stale/,
    );
    await assert.rejects(
      db.execute("INSERT INTO school_year_advances (annee, suivante) VALUES ('2027-2028', '2026-2027')", []),
      /school_year_advance_stale/,
    );
  });
});

test('deleting a pupil removes what belongs to them and keeps their absences by name', async (t) => {
  await withSchemaDb(async (db, file) => {
    const tables = new Set(await names(db, 'table'));
    const needed = ['form_instances', 'ebep_livrets', 'ebep_steps', 'ebep_document_versions', 'absenteisme_reports', 'ip_reports', 'doc_link_dismissed'];
    const missing = needed.filter((n) => !tables.has(n));
    if (missing.length) {
      t.skip(`the pupil cascade also cleans tables not declared yet: ${missing.join(', ')}`);
      return;
    }
    for (const viaChannel of [true, false]) {
      const { lastInsertId: s } = await db.execute("INSERT INTO students (last_name) VALUES ('Martin')", []);
      await db.execute("INSERT INTO student_photos (student_id, file_name) VALUES ($1, 'p.jpg')", [s]);
      await db.execute("INSERT INTO student_authorized_people (student_id, first_name, last_name, relationship, pickup_authorized) VALUES ($1, 'A', 'B', 'oncle', 1)", [s]);
      await db.execute("INSERT INTO mail_absences (student_id, student_name) VALUES ($1, 'Léa Martin')", [s]);
      if (viaChannel) await db.execute('DELETE FROM students WHERE id = $1', [s]);
      else sqlite3(file, `PRAGMA foreign_keys = OFF; DELETE FROM students WHERE id = ${s};`);
      assert.equal((await one(db, 'SELECT count(*) AS n FROM student_photos')).n, 0);
      assert.equal((await one(db, 'SELECT count(*) AS n FROM student_authorized_people')).n, 0);
      assert.deepEqual(await one(db, 'SELECT student_id, student_name FROM mail_absences ORDER BY id DESC LIMIT 1'), {
        student_id: null,
        student_name: 'Léa Martin',
      });
    }
  });
});
