import test from 'node:test';
import assert from 'node:assert/strict';
import { schema, runner, settingsKeys, withDb, withSchemaDb, one, recordLogs } from './support.mjs';

const { runImperativeMigrations, readUserVersion, setUserVersion, assertImperativeMigrations } = runner;
const m = (version, fields = {}) => ({ version, description: `m${version}`, sql: 'SELECT 1;', ...fields });

test('the list rules stop everything before any migration runs', () => {
  const cases = [
    [[m(0)], 'IMPERATIVE_MIGRATIONS: version invalide (0) pour "m0". Chaque migration doit avoir un entier > 0 unique.'],
    [[m('3')], 'IMPERATIVE_MIGRATIONS: version invalide ("3") pour "m3". Chaque migration doit avoir un entier > 0 unique.'],
    [[m(2.5)], /version invalide \(2\.5\)/],
    [[m(4), { ...m(4), description: 'other' }], /^IMPERATIVE_MIGRATIONS: collision de version 4 entre "m4" et "other"\. Deux migrations/],
    [[m(40)], /la migration "m40" est en version 40 > SCHEMA_VERSION \(39\)\..* Bump SCHEMA_VERSION à au moins 40\.$/],
  ];
  for (const [list, message] of cases) assert.throws(() => assertImperativeMigrations(list), { message });
});

test('migrations above the mark run in ascending order, each marking its version', async () => {
  await withDb(async (db) => {
    await db.execute('CREATE TABLE trail (v INTEGER, mark INTEGER)', []);
    const step = (v, fields) => m(v, { sql: `INSERT INTO trail (v, mark) SELECT ${v}, user_version FROM pragma_user_version;`, ...fields });
    const list = [step(22), step(21), step(26), step(25), step(19), step(23, { when: async () => false }), step(18)];
    await setUserVersion(db, 18);
    const logs = recordLogs();
    assert.equal(await runImperativeMigrations(db, 18, list), 5);
    assert.deepEqual(await db.select('SELECT v, mark FROM trail', []), [
      { v: 19, mark: 18 }, { v: 21, mark: 19 }, { v: 22, mark: 21 }, { v: 25, mark: 23 }, { v: 26, mark: 25 },
    ]);
    assert.equal(await readUserVersion(db), 26);
    assert.deepEqual(logs.find((l) => l.message === 'skipped (when=false)').data, { version: 23, description: 'm23' });
    assert.equal(await runImperativeMigrations(db, 26, list), 0);
  });
});

test('a failing plain migration is undone whole, keeps the mark and reports the failing statement', async () => {
  const broken = m(5, { sql: 'INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); INSERT INTO missing VALUES (3); INSERT INTO t VALUES (4);' });
  const later = m(7, { sql: 'INSERT INTO t VALUES (7);' });
  const cases = [
    // in a run of migrations without a condition, sent together
    [[m(2, { sql: 'INSERT INTO t VALUES (20);' }), broken, later], 2, 1],
    // right after a skipped migration, which keeps its mark
    [[m(2), m(3, { when: async () => false }), broken, later], 3, 0],
  ];
  for (const [list, mark, rows] of cases) {
    await withDb(async (db) => {
      await db.execute('CREATE TABLE t (a INTEGER)', []);
      const logs = recordLogs();
      await assert.rejects(runImperativeMigrations(db, 0, list), /no such table: missing/);
      assert.equal(await readUserVersion(db), mark);
      const { data } = logs.find((l) => l.level === 'error');
      assert.deepEqual(
        { v: data.version, i: data.failedStatementIndex, n: data.totalStatements, sql: data.failedSql },
        { v: 5, i: 2, n: 4, sql: 'INSERT INTO missing VALUES (3);' },
      );
      assert.deepEqual(logs.filter((l) => l.message === 'applying').map((l) => l.data.version), [2, 5]);
      assert.equal((await one(db, 'SELECT count(*) AS n FROM t')).n, rows, 'only the migrations before the failing one stay');
    });
  }
});

test('a plain migration moves its mark in the same call as its last statement; pragma spans share a call', async () => {
  await withDb(async (db) => {
    await db.execute("CREATE TABLE times (at TEXT); INSERT INTO times VALUES ('2025-07-01 10:00:00')", []);
    const shift = m(28, { sql: "UPDATE times SET at = datetime(at, '-2 hours');" });
    // The channel dies right after the migration's last call went out: the
    // shift and the mark landed together, so the next opening does not shift again.
    const calls = [];
    const dying = { select: (...a) => db.select(...a), execute: async (sql, values) => { calls.push(sql); await db.execute(sql, values); throw new Error('driver killed'); } };
    await assert.rejects(runImperativeMigrations(dying, 27, [shift]), /driver killed/);
    assert.match(calls[0], /^BEGIN;\nUPDATE times[\s\S]*PRAGMA user_version = 28;\nCOMMIT;$/);
    assert.equal(await readUserVersion(db), 28);
    assert.equal(await runImperativeMigrations(db, await readUserVersion(db), [shift]), 0);
    assert.equal((await one(db, 'SELECT at FROM times')).at, '2025-07-01 08:00:00');
  });
  const statements = ['CREATE TABLE a (x);', 'PRAGMA legacy_alter_table = ON;', 'ALTER TABLE a RENAME TO b;', 'PRAGMA legacy_alter_table = OFF;', 'DROP TABLE IF EXISTS c;'];
  assert.deepEqual(runner.plainMigrationCalls(statements).map((c) => [c.index, c.count]), [[0, 1], [1, 3], [4, 1]]);
});

test('a column drop sets aside a trigger naming a missing table and restores it; other refusals still fail', async () => {
  await withDb(async (db) => {
    await db.execute(
      'CREATE TABLE t (a, b); CREATE TABLE u (x); CREATE TABLE gone (y);' +
        'CREATE TRIGGER dangling AFTER INSERT ON u BEGIN DELETE FROM gone; END; DROP TABLE gone;',
      [],
    );
    const before = (await one(db, "SELECT sql FROM sqlite_master WHERE name = 'dangling'")).sql;
    assert.equal(await runImperativeMigrations(db, 0, [m(3, { sql: 'ALTER TABLE t DROP COLUMN b;' })]), 1);
    assert.equal(await readUserVersion(db), 3);
    assert.deepEqual((await db.select("SELECT name FROM pragma_table_info('t')", [])).map((r) => r.name), ['a']);
    assert.equal((await one(db, "SELECT sql FROM sqlite_master WHERE name = 'dangling'")).sql, before);
    // Any other refusal of the drop still fails the migration, with the trigger in place.
    await db.execute('CREATE TABLE v (p, q); CREATE UNIQUE INDEX v_q ON v(q);', []);
    await assert.rejects(runImperativeMigrations(db, 3, [m(4, { sql: 'ALTER TABLE v DROP COLUMN q;' })]), /error in index v_q after drop column: no such column: q/);
    assert.equal(await readUserVersion(db), 3);
    assert.deepEqual((await db.select("SELECT name FROM pragma_table_info('v')", [])).map((r) => r.name), ['p', 'q']);
    assert.equal((await one(db, "SELECT sql FROM sqlite_master WHERE name = 'dangling'")).sql, before);
  });
});

test('a batch migration runs as one call; a guard loss rolls it back and a no-op batch is refused', async () => {
  await withDb(async (db) => {
    await db.execute('CREATE TABLE t (a INTEGER)', []);
    await db.execute('INSERT INTO t VALUES (1), (2)', []);
    const rebuild = (lost) => `PRAGMA foreign_keys = OFF;
BEGIN;
CREATE TABLE t_new (a INTEGER, b TEXT);
INSERT INTO t_new (a) SELECT a FROM t WHERE a > ${lost};
CREATE TEMP TABLE guard (perdus INTEGER CHECK (perdus = 0));
INSERT INTO guard SELECT (SELECT count(*) FROM t) - (SELECT count(*) FROM t_new);
DROP TABLE t;
ALTER TABLE t_new RENAME TO t;
DROP TABLE guard;
COMMIT;
PRAGMA foreign_keys = ON;`;
    const needsB = async (h) => !(await h.select('PRAGMA table_info(t)', [])).some((c) => c.name === 'b');

    await assert.rejects(runImperativeMigrations(db, 0, [m(3, { batch: true, when: needsB, sql: rebuild(1) })]), /CHECK constraint failed/);
    assert.equal(await readUserVersion(db), 0);
    assert.deepEqual(await db.select('SELECT a FROM t ORDER BY a', []), [{ a: 1 }, { a: 2 }]);
    assert.equal((await one(db, 'PRAGMA foreign_keys')).foreign_keys, 1);

    await assert.rejects(
      runImperativeMigrations(db, 0, [m(3, { batch: true, when: needsB, sql: 'SELECT 1;' })]),
      { message: /^migration 3 \(m3\) : le lot a été accepté mais la base est inchangée/ },
    );
    assert.equal(await readUserVersion(db), 0);

    assert.equal(await runImperativeMigrations(db, 0, [m(3, { batch: true, when: needsB, sql: rebuild(0) })]), 1);
    assert.equal(await readUserVersion(db), 3);
    assert.equal((await one(db, 'SELECT count(*) AS n FROM t')).n, 2);
  });
});

test('ensureSchema runs the migrations after the defaults and the declarative pass again after them', async () => {
  await withDb(async (db) => {
    await db.execute('PRAGMA user_version = 30', []);
    const migration = m(31, {
      sql: "DROP INDEX IF EXISTS idx_smtp_send_at; UPDATE settings SET value = 'migré' WHERE key = 'account_label';",
    });
    await schema.ensureSchema(db, { migrations: [migration] });
    assert.equal((await one(db, "SELECT value FROM settings WHERE key = 'account_label'")).value, 'migré');
    assert.equal((await one(db, "SELECT count(*) AS n FROM sqlite_master WHERE name = 'idx_smtp_send_at'")).n, 1);
    assert.equal(await readUserVersion(db), 39);
  });
});

test('setUserVersion writes non-negative integers only', async () => {
  await withDb(async (db) => {
    for (const [given, written] of [['12', 12], [-4, 0], ['abc', 0], [7.9, 7]]) {
      await setUserVersion(db, given);
      assert.equal(await readUserVersion(db), written, String(given));
    }
  });
});

test('settings key prefixes are matched literally, not as LIKE patterns', async () => {
  await withSchemaDb(async (db) => {
    const keys = ['class_appel_seq_12', 'classXappelXseq_12', '_imap_move_receipt_v1:a', 'x_imap_move_receipt_v1:b', 'class_appel_seq'];
    for (const k of keys) await db.execute("INSERT INTO settings (key, value) VALUES ($1, '1')", [k]);
    const literal = async (prefix) =>
      (await db.select(`SELECT key FROM settings WHERE ${settingsKeys.keyPrefixCondition(prefix)} ORDER BY key`, [])).map((r) => r.key);
    const bound = async (prefix) =>
      (await db.select(`SELECT key FROM settings WHERE ${settingsKeys.keyPrefixParamCondition(1)} ORDER BY key`, [prefix])).map((r) => r.key);
    for (const match of [literal, bound]) {
      assert.deepEqual(await match('class_appel_seq_'), ['class_appel_seq_12']);
      assert.deepEqual(await match('_imap_move_receipt_v1:'), ['_imap_move_receipt_v1:a']);
      assert.deepEqual(await match("it's"), []);
    }
    // What LIKE would have matched:
    const like = await db.select("SELECT key FROM settings WHERE key LIKE 'class_appel_seq_%' ORDER BY key", []);
    assert.equal(like.length, 2);
  });
});
