import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { schema, runner, guard, withDb, withSchemaDb, sqlite3, one, names, recordLogs, tempFile } from './support.mjs';

const { ensureSchema, SCHEMA_VERSION, DEFAULT_SETTINGS, OLDEST_SCHEMA_VERSION_KEY } = schema;

// Every ordinary table of the schema, in declaration order.
const TABLES = [
  'mailboxes', 'mails', 'attachments', 'attachment_filings', 'mail_certificats_sent', 'imap_outbox',
  'mail_absences', 'smtp_outbox', 'send_bounces', 'mail_address_failures', 'mail_campaigns',
  'mail_campaign_sends', 'mail_campaign_throttle', 'classes', 'school_years', 'student_years', 'students',
  'student_photos', 'student_onde_fiche_details', 'student_authorized_people', 'national_eval_deposits',
  'national_eval_imports', 'national_eval_students', 'national_eval_competencies',
  'national_eval_competency_sources', 'national_eval_results', 'national_eval_items',
  'national_eval_item_responses', 'class_teachers', 'appel_mobile_imports', 'appel_mobile_receipts',
  'appel_mobile_receipt_projections', 'dortoirs', 'dortoir_students', 'contacts', 'rpe_members',
  'student_parents', 'student_parent_unlinked', 'bundles', 'tasks', 'parcours_dossiers', 'direction_journal',
  'journal_links', 'journal_write_receipts', 'journal_decisions', 'absenteisme_reports', 'ip_reports',
  'events', 'event_attendees', 'event_students', 'apc_period_plan', 'ebep_livrets', 'ebep_steps',
  'ebep_cr_proposals', 'form_instances', 'oda_tokens', 'usage_counters', 'time_saved_actions', 'settings',
  'archive_campaign', 'archive_snapshot', 'documents', 'ebep_document_versions', 'doc_tags', 'doc_tag_links',
  'doc_links', 'doc_tag_targets', 'doc_link_dismissed', 'spell_dictionary', 'accompagnants', 'edt_versions',
  'edt_presences', 'edt_notifications', 'edt_assignments', 'mail_unsubscribe_senders', 'mail_unsubscribe_scan',
  'journal_entry_revisions', 'document_write_receipts', 'document_anchor_revisions', 'document_host_revisions',
  'student_entry_revisions', 'student_entry_lookup', 'student_entry_receipts', 'task_write_revisions',
  'task_write_receipts', 'edt_write_receipts', 'smtp_attempt_receipts', 'event_write_revisions',
  'event_write_receipts', 'parcours_write_receipts', 'contact_write_receipts',
];

test('an empty file ends at the current version with every table, the defaults and the view', async () => {
  await withDb(async (db, file) => {
    await ensureSchema(db);
    assert.equal(await runner.readUserVersion(db), SCHEMA_VERSION);
    const tables = new Set(await names(db, 'table'));
    for (const t of [...TABLES, 'mails_fts', 'journal_fts']) assert.ok(tables.has(t), `table ${t}`);
    assert.equal(TABLES.length, 91);
    assert.deepEqual(schema.declaredTables(), TABLES);
    assert.deepEqual(await names(db, 'view'), ['school_year_advances']);
    const settings = await db.select('SELECT key, value FROM settings ORDER BY rowid', []);
    assert.deepEqual(settings.map((r) => [r.key, r.value]), DEFAULT_SETTINGS.map(([k, v]) => [k, v]));
    assert.deepEqual(await db.select('SELECT title, sort_order FROM bundles WHERE is_quick = 1', []), [{ title: 'Tâches rapides', sort_order: 9999 }]);
    const triggers = await names(db, 'trigger');
    assert.equal(triggers.filter((n) => /^trg_student_entry_.*_v1$/.test(n)).length, 21);
    assert.equal((await one(db, 'PRAGMA journal_mode')).journal_mode, 'wal');

    // A second run changes nothing, not even the version mark.
    const before = sqlite3(file, '.dump');
    const settingsBefore = await db.select('SELECT * FROM settings ORDER BY key', []);
    await ensureSchema(db);
    assert.equal(sqlite3(file, '.dump'), before);
    assert.deepEqual(await db.select('SELECT * FROM settings ORDER BY key', []), settingsBefore);
  });
});

test('a database marked by a newer program is refused and left byte for byte unchanged', async () => {
  const { file, cleanup } = tempFile();
  try {
    sqlite3(file, 'CREATE TABLE keep(a); INSERT INTO keep VALUES (1); PRAGMA user_version = 40;');
    const bytes = readFileSync(file);
    await withDb(
      async (db) => {
        await assert.rejects(ensureSchema(db), (err) => {
          assert.equal(err.name, 'DatabaseTooNewError');
          assert.equal(err.message, "La base porte la marque 40, cette version de Vantrel ne connaît que jusqu'à 39.");
          assert.equal(err.observedVersion, 40);
          assert.equal(err.appVersion, 39);
          return true;
        });
      },
      { file },
    );
    assert.deepEqual(readFileSync(file), bytes);
    const screen = guard.databaseTooNewScreen();
    assert.equal(screen.title, 'Vantrel est trop ancien pour ouvrir vos données');
    assert.equal(screen.retry, false);
    assert.match(screen.message, /^Vos données ont été utilisées .* installez la dernière version depuis \S+, puis relancez-le\.$/);
  } finally {
    cleanup();
  }
});

test('the version guard lets non-integer and lower marks pass', () => {
  for (const mark of [0, 39, '40', 39.5, null, undefined]) guard.assertDatabaseNotNewer(mark, 39);
  assert.throws(() => guard.assertDatabaseNotNewer(41, 39), { name: 'DatabaseTooNewError' });
});

test('user settings survive a restart and the oldest version seen is kept', async () => {
  await withDb(async (db) => {
    await db.execute('PRAGMA user_version = 20', []);
    await ensureSchema(db);
    assert.equal((await one(db, 'SELECT value FROM settings WHERE key = $1', [OLDEST_SCHEMA_VERSION_KEY])).value, '20');

    await db.execute("UPDATE settings SET value = 'Mon école', updated_at = '2020-01-01 00:00:00' WHERE key = 'account_label'", []);
    await ensureSchema(db); // now at 39: the oldest version stays 20
    assert.equal((await one(db, 'SELECT value FROM settings WHERE key = $1', [OLDEST_SCHEMA_VERSION_KEY])).value, '20');
    const label = await one(db, "SELECT value, updated_at FROM settings WHERE key = 'account_label'");
    assert.deepEqual(label, { value: 'Mon école', updated_at: '2020-01-01 00:00:00' });

    // An older mark seen later lowers it, compared as integers (9 < 20, not "9" > "20").
    await db.execute('PRAGMA user_version = 9', []);
    await ensureSchema(db);
    assert.equal((await one(db, 'SELECT value FROM settings WHERE key = $1', [OLDEST_SCHEMA_VERSION_KEY])).value, '9');
  });
  await withSchemaDb(async (db) => {
    assert.equal(await one(db, 'SELECT value FROM settings WHERE key = $1', [OLDEST_SCHEMA_VERSION_KEY]), undefined);
  });
});

test('an old contacts table gains its columns; its index on kind comes with the pass after the migrations', async () => {
  const { file, cleanup } = tempFile();
  try {
    sqlite3(file, 'CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, full_name TEXT, notes TEXT, category TEXT, created_at TEXT, updated_at TEXT); INSERT INTO contacts (email) VALUES (\'a@b.fr\'); PRAGMA user_version = 5;');
    await withDb(
      async (db) => {
        const logs = recordLogs();
        await ensureSchema(db);
        assert.ok(logs.some((l) => l.scope === 'schema.apply' && l.message.startsWith('statement skipped: CREATE INDEX IF NOT EXISTS idx_contacts_kind') && l.message.endsWith('…')));
        assert.ok(logs.some((l) => l.scope === 'schema.reconcile' && l.message === 'column added' && l.data.column === 'kind'));
        assert.deepEqual(await one(db, 'SELECT kind, status FROM contacts'), { kind: 'other', status: 'active' });
        assert.ok((await names(db, 'index')).includes('idx_contacts_kind'));
        assert.equal(await runner.readUserVersion(db), 39);
      },
      { file },
    );
  } finally {
    cleanup();
  }
});

test('tables still missing after the second pass stop the opening with schema_incomplete', async () => {
  await withDb(async (db) => {
    // A view squatting a table's name makes its CREATE TABLE IF NOT EXISTS fail every time.
    await db.execute('CREATE VIEW spell_dictionary AS SELECT 1 AS word', []);
    const logs = recordLogs();
    await assert.rejects(ensureSchema(db), (err) => {
      assert.equal(err.code, 'schema_incomplete');
      assert.equal(err.message, 'Initialisation de la base incomplète : spell_dictionary');
      return true;
    });
    assert.ok(logs.some((l) => l.message === 'tables absentes après création, reprise du déclaratif'));
    assert.equal(await runner.readUserVersion(db), 0);
  });
});

test('the done line reports the work of the run', async () => {
  await withDb(async (db) => {
    const logs = recordLogs();
    await ensureSchema(db);
    const done = logs.find((l) => l.scope === 'schema.ensure' && l.message === 'done');
    assert.equal(done.data.initialVersion, 0);
    assert.equal(done.data.finalVersion, 39);
    assert.ok(done.data.statementsExecuted > 100);
    assert.equal(done.data.columnsAdded, 0);
    assert.equal(done.data.ftsRepaired, false);
    assert.ok(logs.some((l) => l.message === 'PRAGMA foreign_keys = ON confirmé'));
  });
});

test('syncAppVersionSetting upserts app_version and never throws', async () => {
  await withSchemaDb(async (db) => {
    await schema.syncAppVersionSetting(db, '2.0.0');
    await schema.syncAppVersionSetting(db, '2.0.1');
    await schema.syncAppVersionSetting(db, '');
    assert.equal((await one(db, "SELECT value FROM settings WHERE key = 'app_version'")).value, '2.0.1');
    const logs = recordLogs();
    await schema.syncAppVersionSetting({ execute: async () => { throw new Error('locked'); } }, '3');
    assert.equal(logs[0].scope, 'schema.appVersion');
  });
});

test('the developer tool brings a file to the current version and prints it', async () => {
  const { execFileSync } = await import('node:child_process');
  const { file, cleanup } = tempFile();
  try {
    const out = execFileSync(process.execPath, ['scripts/ensureSchema.mjs', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    assert.equal(out, '39\n');
    sqlite3(file, 'PRAGMA user_version = 40;');
    assert.throws(
      () => execFileSync(process.execPath, ['scripts/ensureSchema.mjs', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }),
      (err) => err.status === 1 && err.stderr.includes('La base porte la marque 40'),
    );
  } finally {
    cleanup();
  }
});

test('the interface applies the schema files in the order of their names, as native suites read them', async () => {
  const { readdirSync } = await import('node:fs');
  const { schemaText } = await import('./support.mjs');
  const dir = new URL('../schema/', import.meta.url);
  const onDisk = readdirSync(dir).filter((f) => f.endsWith('.sql')).sort();
  assert.deepEqual(schemaText.SCHEMA_FILES.map(([name]) => name), onDisk);
  for (const [name, text] of schemaText.SCHEMA_FILES) assert.equal(text, readFileSync(new URL(name, dir), 'utf8'));
});

test('the declarative text goes in one channel call; a transaction that cannot run falls back to one call per statement', async () => {
  const counted = (db, transaction) => {
    const calls = { transaction: 0, execute: 0 };
    return {
      calls,
      handle: {
        select: (sql, values) => db.select(sql, values),
        execute: (sql, values) => ((calls.execute += 1), db.execute(sql, values)),
        transaction: (statements) => ((calls.transaction += 1), transaction(statements)),
      },
    };
  };
  const statements = schema.declarativeStatementCount();
  for (const failing of [false, true]) {
    await withDb(async (db) => {
      const logs = recordLogs();
      const { calls, handle } = counted(db, failing ? async () => { throw new Error('database is locked'); } : (s) => db.transaction(s));
      await ensureSchema(handle);
      assert.deepEqual(await names(db, 'table').then((n) => TABLES.filter((t) => !n.includes(t))), []);
      assert.equal(await runner.readUserVersion(db), SCHEMA_VERSION);
      // The declarative pass, the default settings, and the pass again after the migrations.
      assert.equal(calls.transaction, 3);
      if (failing) {
        assert.ok(calls.execute >= statements);
        assert.ok(logs.some((l) => l.scope === 'schema.apply' && l.data?.error === 'database is locked'));
      } else {
        assert.ok(calls.execute < statements, `${calls.execute} instructions envoyées une à une`);
        assert.ok(!logs.some((l) => l.scope === 'schema.apply'));
      }
    });
  }
});

test('a declarative pass leaves out only the creations SQLite would ignore', async () => {
  const cases = [
    ['CREATE TABLE IF NOT EXISTS t (a)', 'relation:t'],
    ['create unique index if not exists Idx_A on t(a)', 'index:idx_a'],
    ['CREATE VIRTUAL TABLE IF NOT EXISTS f USING fts5(a)', 'relation:f'],
    ['CREATE TRIGGER IF NOT EXISTS "tr x" AFTER INSERT ON t BEGIN SELECT 1; END', 'trigger:tr x'],
    ['CREATE VIEW IF NOT EXISTS [v](a) AS SELECT 1', 'relation:v'],
    ['CREATE TABLE IF NOT EXISTS main.t (a)', null],
    ['CREATE TABLE IF NOT EXISTS "a""b" (a)', null],
    ['CREATE TEMP TABLE IF NOT EXISTS t (a)', null],
    ['CREATE TABLE t (a)', null],
    ['INSERT OR IGNORE INTO t VALUES (1)', null],
  ];
  for (const [sql, key] of cases) assert.equal(schema.createdObjectKey(sql), key, sql);

  await withSchemaDb(async (db) => {
    // Objects gone since the last opening, and a task row whose revision has not been made.
    await db.execute(
      'DROP INDEX idx_contacts_kind; DROP TRIGGER trg_task_write_insert_v1; ' +
        "INSERT INTO tasks (title) VALUES ('sans révision'); DELETE FROM task_write_revisions;",
      [],
    );
    const sent = [];
    const handle = { select: (q, v) => db.select(q, v), execute: (q, v) => db.execute(q, v), transaction: (steps) => (sent.push(...steps.map((x) => x.query)), db.transaction(steps)) };
    const all = schema.splitSqlStatements((await import('../schemaText.js')).SCHEMA_SQL);
    assert.equal(await schema.applyDeclarativeSchema(handle), schema.declarativeStatementCount());
    const created = sent.filter((q) => schema.createdObjectKey(q) !== null).map(schema.createdObjectKey);
    assert.deepEqual(created.sort(), ['index:idx_contacts_kind', 'trigger:trg_task_write_insert_v1']);
    assert.equal(sent.length - created.length, all.filter((q) => schema.createdObjectKey(q) === null).length);
    assert.ok((await names(db, 'index')).includes('idx_contacts_kind'));
    assert.ok((await names(db, 'trigger')).includes('trg_task_write_insert_v1'));
    assert.equal((await one(db, 'SELECT count(*) AS n FROM task_write_revisions')).n, 1);
  });
});

test('the columns of several tables come in one query, a missing table with none', async () => {
  const { columnsOfTables } = await import('../tableInfo.js');
  await withDb(async (db) => {
    await db.execute('CREATE TABLE "a b" (x, "y z"); CREATE TABLE c (k); CREATE VIEW v AS SELECT k AS w FROM c', []);
    const byTable = await columnsOfTables(db, ['a b', 'v', 'absent']);
    assert.deepEqual([...byTable].map(([t, cols]) => [t, [...cols]]), [['a b', ['x', 'y z']], ['v', ['w']], ['absent', []]]);
  });
});
