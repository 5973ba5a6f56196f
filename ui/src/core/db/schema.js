// Brings any school database, an empty file included, to the current schema.
// Run on the open handle at every opening, before anything else reads or
// writes the database; safe to run again at any time.
import { schemaStatements } from './schemaText.js';
import { SCHEMA_VERSION } from './schemaVersion.js';
import { splitSqlStatements } from './splitSql.js';
import { assertDatabaseNotNewer } from './schemaVersionGuard.js';
import { readUserVersion, runImperativeMigrations, setUserVersion } from './migrationsRunner.js';
import { IMPERATIVE_MIGRATIONS } from './migrations.js';
import { mailsFtsDdl, repairMailsFts } from './mailsFts.js';
import { dropStaleStudentEntryTriggers, installStudentEntryTriggers, isStudentEntryTriggerName } from './studentEntry.js';
import { installSchoolYearTriggers } from './schoolYearsSchema.js';
import { columnsOfTables } from './tableInfo.js';
import { log, errorMessage } from './log.js';

export { SCHEMA_VERSION, splitSqlStatements, mailsFtsDdl };

export const OLDEST_SCHEMA_VERSION_KEY = 'db_schema_version_oldest';

const text = 'TEXT';

/** Columns added to tables created by older versions, table by table, in order. */
export const EXTRA_COLUMNS = Object.freeze([
  ['student_photos', [['banner_file_name', text], ['thumbnail_file_name', text], ['banner_crop_version', 'INTEGER']]],
  ['journal_write_receipts', [['result_revision', text], ['result_outcome', text]]],
  ['archive_snapshot', [['superseded_by', text]]],
  ['ebep_livrets', [['type', text]]],
  ['send_bounces', [['campaign_send_id', 'INTEGER'], ['campaign_acknowledged', 'INTEGER NOT NULL DEFAULT 0']]],
  ['mail_campaign_sends', [['message_id', text], ['ref', text]]],
  ['mails', [['deadline', text], ['trash_prev_folder', 'TEXT DEFAULT NULL'], ['cc_json', text], ['identity_key', text]]],
  [
    'contacts',
    [
      ['kind', "TEXT DEFAULT 'other'"],
      ['status', "TEXT NOT NULL DEFAULT 'active'"],
      ...[
        'phone', 'role', 'structure', 'civilite', 'usage_name', 'last_name', 'first_name', 'address', 'postal_code',
        'commune', 'country', 'phone_home', 'phone_work', 'phone_mobile', 'pcs', 'address_authorization',
      ].map((c) => [c, text]),
    ],
  ],
  [
    'students',
    [
      ['class_id', 'INTEGER REFERENCES classes(id) ON DELETE SET NULL'],
      ['status', "TEXT NOT NULL DEFAULT 'active'"],
      ['sort_order', 'INTEGER NOT NULL DEFAULT 0'],
      ['excluded_appel', 'INTEGER NOT NULL DEFAULT 0'],
      ['departure_date', text],
      ['appel_ref', 'INTEGER'],
      ['usage_name', text],
      ['onde_seen_at', text],
    ],
  ],
  ['class_teachers', ['appel_pin', 'first_name', 'last_name', 'civilite'].map((c) => [c, text])],
  ['absenteisme_reports', [['file_path', text]]],
  ['classes', [['appel_sub_pin', text], ['year', "TEXT NOT NULL DEFAULT ''"]]],
  ['rpe_members', [['contact_id', 'INTEGER REFERENCES contacts(id) ON DELETE SET NULL']]],
  [
    'mail_absences',
    [
      ['student_id', 'INTEGER REFERENCES students(id) ON DELETE SET NULL'],
      ['class_id', 'INTEGER REFERENCES classes(id) ON DELETE SET NULL'],
      ['slots_json', text],
      ['prevenu', 'INTEGER'],
    ],
  ],
  ['imap_outbox', [['retry_count', 'INTEGER NOT NULL DEFAULT 0']]],
  [
    'smtp_outbox',
    [
      ['retry_count', 'INTEGER NOT NULL DEFAULT 0'],
      ...['next_retry_at', 'claimed_at', 'error_kind', 'seen_at', 'attempt_token'].map((c) => [c, text]),
    ],
  ],
  [
    'tasks',
    [
      ['priority', "TEXT NOT NULL DEFAULT 'normal'"],
      ...['category', 'notes', 'guide', 'completed_at', 'archived_at', 'abandoned_at'].map((c) => [c, text]),
      ['bundle_id', 'INTEGER REFERENCES bundles(id) ON DELETE SET NULL'],
      ['library_step_id', text],
      ['attachment_path', text],
      ['rel_month', 'INTEGER'],
      ...['timing', 'start_date', 'drives_steps', 'date_rule'].map((c) => [c, text]),
    ],
  ],
  [
    'events',
    [
      ['linked_mail_id', 'INTEGER REFERENCES mails(internal_id) ON DELETE SET NULL'],
      ['category', text],
      ['hours_108', 'REAL'],
      ['bucket_108', text],
      ['objectives', text],
    ],
  ],
  [
    'direction_journal',
    [['kind', "TEXT NOT NULL DEFAULT 'note'"], ...['template_key', 'entry_time', 'search_text'].map((c) => [c, text])],
  ],
  ['attachment_filings', [['size_bytes', 'INTEGER NOT NULL DEFAULT 0']]],
]);

/** Inserted only where the key is absent. */
export const DEFAULT_SETTINGS = Object.freeze([
  ['first_run_completed', '0'],
  ['school_name', ''],
  ['director_name', ''],
  ['account_email', ''],
  ['mail_nominative_email', ''],
  ['account_label', 'École'],
  ['account_imap_user', ''],
  ['school_box_path', ''],
  ['school_email', ''],
  ['send_identity_default', 'nominative'],
  ['import_since_date', ''],
  ['mail_backfill_enabled', '1'],
  ['mail_backfill_state', ''],
  ['current_backup_path', ''],
  ['signature_nominative', ''],
  ['signature_school', ''],
  ['sender_name_nominative', ''],
  ['sender_name_school', ''],
  ['cc_colleagues_on_class_mail', '0'],
  ['mail_new_as_todo', '0'],
]);

export const QUICK_BUNDLES = Object.freeze([
  {
    title: 'Tâches rapides',
    icon: '⚡',
    color: '#64748b',
    category: 'admin',
    scope: 'all',
    source: 'library',
    is_quick: 1,
    sort_order: 9999,
    description: 'Tâches du tout-venant, sans dossier dédié.',
  },
]);

const TRIGGER_NAME = /^CREATE\s+TRIGGER\s+(?:IF\s+NOT\s+EXISTS\s+)?["`]?(\w+)/i;
const TABLE_NAME = /^CREATE\s+TABLE\s+IF\s+NOT\s+EXISTS\s+(?:"([^"]+)"|`([^`]+)`|(\w+))/i;

let declarativeList = null;
function declarativeStatements() {
  declarativeList ??= Object.freeze(
    schemaStatements().filter((sql) => {
      const m = TRIGGER_NAME.exec(sql);
      return !(m && isStudentEntryTriggerName(m[1]));
    }),
  );
  return declarativeList;
}

/** How many statements one declarative pass sends. */
export const declarativeStatementCount = () => declarativeStatements().length;

function oneLine(sql) {
  return sql.slice(0, 80).replace(/\s+/g, ' ');
}

const skipStatement = (sql, error) => log.warn('schema.apply', `statement skipped: ${oneLine(sql)}…`, { error });

// Runs `steps` ({query, values}) in one call of the channel, in one transaction where a
// failing step is undone alone and skipped (a page pays one round trip per call): answers,
// per step, null when it ran or its error text. Null when the handle has no transaction or
// the transaction itself could not run; `scope` names the warning of that case.
async function skippableInOneCall(db, steps, scope) {
  if (typeof db.transaction !== 'function') return null;
  let outcomes;
  try {
    outcomes = await db.transaction(steps.map(({ query, values = [] }) => ({ query, values, skippable: true })));
  } catch (err) {
    log.warn(scope, 'application groupée impossible, reprise instruction par instruction', { error: errorMessage(err) });
    return null;
  }
  return steps.map((_, i) => (typeof outcomes?.[i] === 'string' ? outcomes[i] : null));
}

// "CREATE … IF NOT EXISTS name" and the kinds of stored object whose name makes it a no-op
// (SQLite looks a table name up among tables and views, an index or trigger name among its own).
const CREATE_IF_ABSENT = /^\s*CREATE\s+(?:UNIQUE\s+)?(?:VIRTUAL\s+)?(TABLE|VIEW|INDEX|TRIGGER)\s+IF\s+NOT\s+EXISTS\s+(?:"([^"]+)"|`([^`]+)`|\[([^\]]+)\]|(\w+))(?=[\s(]|$)/i;
const NAMESPACE = { table: 'relation', view: 'relation', index: 'index', trigger: 'trigger' };

/** The stored object a statement creates only when it is absent: "relation:name", or null. */
export function createdObjectKey(sql) {
  const m = CREATE_IF_ABSENT.exec(sql);
  if (!m) return null;
  return `${NAMESPACE[m[1].toLowerCase()]}:${(m[2] ?? m[3] ?? m[4] ?? m[5]).toLowerCase()}`;
}

// The statements that can still do something: a "CREATE … IF NOT EXISTS" of an object that is
// already there is left out, as SQLite would do nothing with it. All when the names cannot be read.
async function statementsWithEffect(db, statements) {
  let present;
  try {
    const rows = await db.select('SELECT type, name FROM sqlite_master', []);
    present = new Set(rows.map((r) => `${NAMESPACE[String(r.type)] ?? r.type}:${String(r.name).toLowerCase()}`));
  } catch {
    return statements;
  }
  return statements.filter((sql) => {
    const key = createdObjectKey(sql);
    return key === null || !present.has(key);
  });
}

/** Runs every statement of the declarative text; a failing one is logged and skipped. */
export async function applyDeclarativeSchema(db) {
  const all = declarativeStatements();
  const statements = await statementsWithEffect(db, all);
  const alreadyThere = all.length - statements.length;
  const failures = await skippableInOneCall(db, statements.map((query) => ({ query })), 'schema.apply');
  if (failures) {
    statements.forEach((sql, i) => failures[i] !== null && skipStatement(sql, failures[i]));
    return alreadyThere + failures.filter((f) => f === null).length;
  }
  let executed = alreadyThere;
  for (const sql of statements) {
    try {
      await db.execute(sql, []);
      executed += 1;
    } catch (err) {
      skipStatement(sql, errorMessage(err));
    }
  }
  return executed;
}

/** The tables the declarative text creates, in declaration order. */
export function declaredTables() {
  const names = [];
  for (const sql of schemaStatements()) {
    const m = TABLE_NAME.exec(sql);
    if (m) {
      const name = m[1] ?? m[2] ?? m[3];
      if (!names.includes(name)) names.push(name);
    }
  }
  return names;
}

export async function missingDeclaredTables(db) {
  const rows = await db.select("SELECT name FROM sqlite_master WHERE type='table'", []);
  const present = new Set(rows.map((r) => r.name));
  return declaredTables().filter((t) => !present.has(t));
}

export async function reconcileExtraColumns(db) {
  let added = 0;
  const scope = 'schema.reconcile';
  const columnsByTable = await columnsOfTables(db, EXTRA_COLUMNS.map(([table]) => table));
  for (const [table, columns] of EXTRA_COLUMNS) {
    const present = columnsByTable.get(table);
    if (present.size === 0) {
      log.warn(scope, 'table missing, skip column reconcile', { table });
      continue;
    }
    for (const [column, declaration] of columns) {
      if (present.has(column)) continue;
      try {
        await db.execute(`ALTER TABLE "${table}" ADD COLUMN ${column} ${declaration}`, []);
        added += 1;
        log.info(scope, 'column added', { table, column });
      } catch (err) {
        log.error(scope, err, { detail: 'ALTER TABLE ADD COLUMN failed', table, column });
      }
    }
  }
  return added;
}

async function setJournalMode(db) {
  const scope = 'schema.ensure';
  try {
    await db.select('PRAGMA journal_mode = WAL', []);
    await db.execute('PRAGMA synchronous = NORMAL', []);
    await db.execute('PRAGMA busy_timeout = 5000', []);
    const rows = await db.select('PRAGMA journal_mode', []);
    const mode = rows?.[0]?.journal_mode;
    if (String(mode).toLowerCase() === 'wal') log.info(scope, 'PRAGMA journal_mode = WAL confirmé');
    else log.warn(scope, 'WAL non actif (mode actuel)', { mode });
  } catch (err) {
    log.warn(scope, 'PRAGMA WAL/sync/busy failed', { error: errorMessage(err) });
  }
}

async function enableForeignKeys(db) {
  const scope = 'schema.ensure';
  try {
    await db.select('PRAGMA foreign_keys = ON', []);
    const check = await db.select('PRAGMA foreign_keys', []);
    const value = check?.[0]?.foreign_keys;
    if (value === 1 || value === '1') log.info(scope, 'PRAGMA foreign_keys = ON confirmé');
    else log.warn(scope, "PRAGMA foreign_keys n'est pas actif après SET", { check });
  } catch (err) {
    log.warn(scope, 'PRAGMA foreign_keys failed', { error: errorMessage(err) });
  }
}

const SEED_SETTING = 'INSERT OR IGNORE INTO settings (key, value) VALUES ($1, $2)';
const BUNDLE_COLUMNS = ['title', 'icon', 'color', 'category', 'scope', 'source', 'is_quick', 'sort_order', 'description'];

// The quick bundles, inserted together only when the database has none: the rows are read
// before any is inserted, as SQLite does for an INSERT that reads its own table.
function quickBundlesInsert() {
  const rows = QUICK_BUNDLES.map((_, r) => `(${BUNDLE_COLUMNS.map((_, c) => `$${r * BUNDLE_COLUMNS.length + c + 1}`).join(', ')})`);
  return {
    query:
      `INSERT INTO bundles (${BUNDLE_COLUMNS.join(', ')}) SELECT * FROM (VALUES ${rows.join(', ')}) ` +
      'WHERE NOT EXISTS (SELECT 1 FROM bundles WHERE is_quick = 1)',
    values: QUICK_BUNDLES.flatMap((b) => BUNDLE_COLUMNS.map((c) => b[c])),
  };
}

async function seedDefaults(db) {
  const steps = [...DEFAULT_SETTINGS.map(([key, value]) => ({ query: SEED_SETTING, values: [key, value] })), quickBundlesInsert()];
  const failures = await skippableInOneCall(db, steps, 'schema.seed.setting');
  if (failures) {
    DEFAULT_SETTINGS.forEach(([key], i) => failures[i] !== null && log.warn('schema.seed.setting', failures[i], { key }));
    if (failures[DEFAULT_SETTINGS.length] !== null) log.warn('schema.seed.bundle', failures[DEFAULT_SETTINGS.length]);
    return;
  }
  for (const [key, value] of DEFAULT_SETTINGS) {
    try {
      await db.execute(SEED_SETTING, [key, value]);
    } catch (err) {
      log.warn('schema.seed.setting', errorMessage(err), { key });
    }
  }
  try {
    const bundles = quickBundlesInsert();
    await db.execute(bundles.query, bundles.values);
  } catch (err) {
    log.warn('schema.seed.bundle', errorMessage(err));
  }
}

async function recordOldestVersion(db, initialVersion) {
  if (!(Number.isInteger(initialVersion) && initialVersion > 0 && initialVersion < SCHEMA_VERSION)) return;
  try {
    await db.execute(
      'INSERT INTO settings (key, value) VALUES ($1, $2) ' +
        'ON CONFLICT(key) DO UPDATE SET ' +
        'value = CAST(min(CAST(settings.value AS INTEGER), CAST(excluded.value AS INTEGER)) AS TEXT), ' +
        "updated_at = datetime('now')",
      [OLDEST_SCHEMA_VERSION_KEY, String(initialVersion)],
    );
  } catch (err) {
    log.warn('schema.oldestVersion', 'non enregistrée', { error: errorMessage(err) });
  }
}

/**
 * @param db open handle: select(sql, values) → rows, execute(sql, values)
 * @param options.migrations the versioned migrations (the program's list by default)
 */
export async function ensureSchema(db, { migrations = IMPERATIVE_MIGRATIONS } = {}) {
  const scope = 'schema.ensure';
  const started = Date.now();
  const initialVersion = await readUserVersion(db);
  assertDatabaseNotNewer(initialVersion, SCHEMA_VERSION);
  log.info(scope, 'start', { initialVersion, targetVersion: SCHEMA_VERSION });

  await dropStaleStudentEntryTriggers(db);
  await setJournalMode(db);
  await enableForeignKeys(db);

  let statementsExecuted = await applyDeclarativeSchema(db);
  let missing = await missingDeclaredTables(db);
  if (missing.length) {
    log.warn(scope, 'tables absentes après création, reprise du déclaratif', { tables: missing });
    statementsExecuted += await applyDeclarativeSchema(db);
    missing = await missingDeclaredTables(db);
    if (missing.length) {
      const err = new Error(`Initialisation de la base incomplète : ${missing.join(', ')}`);
      err.code = 'schema_incomplete';
      throw err;
    }
  }

  const columnsAdded = await reconcileExtraColumns(db);
  const ftsRepaired = await repairMailsFts(db);
  await seedDefaults(db);
  await recordOldestVersion(db, initialVersion);

  const applied = await runImperativeMigrations(db, initialVersion, migrations);
  if (applied > 0) await applyDeclarativeSchema(db);

  await installStudentEntryTriggers(db);
  await installSchoolYearTriggers(db);

  if (initialVersion < SCHEMA_VERSION) await setUserVersion(db, SCHEMA_VERSION);

  log.info(scope, 'done', {
    initialVersion,
    finalVersion: SCHEMA_VERSION,
    statementsExecuted,
    columnsAdded,
    ftsRepaired,
    durationMs: Date.now() - started,
  });
}

/** Records the running program's version in settings; a failure is only logged. */
export async function syncAppVersionSetting(db, version) {
  if (!version) return;
  try {
    await db.execute(
      'INSERT INTO settings (key, value) VALUES ($1, $2) ' +
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
      ['app_version', String(version)],
    );
  } catch (err) {
    log.warn('schema.appVersion', errorMessage(err), { version });
  }
}
