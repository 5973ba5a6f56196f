// The mail full-text index: its definitions, taken from the declarative text so
// that the repair never drifts from it, and the check-and-repair run at every
// opening.
import { schemaStatements } from './schemaText.js';
import { splitSqlStatements } from './splitSql.js';
import { log, errorMessage } from './log.js';
import { tryExecute } from './tryExecute.js';

const SCOPE = 'schema.fts.repair';
const REBUILD = "INSERT INTO mails_fts(mails_fts) VALUES('rebuild')";
const FTS_OBJECTS = ['mails_fts', 'mails_ai', 'mails_ad', 'mails_au'];
const MARKER_FAILED_AT = 'fts_repair_failed_at';
const MARKER_LAST_ERROR = 'fts_repair_last_error';

function definitionsOf(name, statements) {
  const head = new RegExp(
    `^\\s*CREATE\\s+(?:VIRTUAL\\s+)?(?:TABLE|TRIGGER)\\s+(?:IF\\s+NOT\\s+EXISTS\\s+)?${name}\\b`,
    'i',
  );
  return statements.filter((s) => head.test(s));
}

/** Builds {vtable, triggers} from a schema text; throws unless each object is defined once. */
export function mailsFtsDdlFrom(schemaSql) {
  return ddlFromStatements(splitSqlStatements(schemaSql));
}

function ddlFromStatements(statements) {
  const ddl = FTS_OBJECTS.map((name) => {
    const found = definitionsOf(name, statements);
    if (found.length !== 1) {
      throw new Error(
        `schema.fts: SCHEMA_SQL doit définir exactement une fois "${name}" (trouvé ${found.length}). ` +
          'Le chemin de réparation FTS dérive son DDL du déclaratif : si la définition a été renommée ' +
          'ou dupliquée dans schema, corrige-la là-bas.',
      );
    }
    return found[0].replace(/IF\s+NOT\s+EXISTS\s+/i, '');
  });
  return { vtable: ddl[0], triggers: ddl.slice(1) };
}

let cachedDdl = null;

export function mailsFtsDdl() {
  cachedDdl ??= ddlFromStatements(schemaStatements());
  return cachedDdl;
}

function isCorruption(message) {
  return (
    /invalid fts5 file format/i.test(message) ||
    /vtable constructor failed.*mails_fts/is.test(message) ||
    /fts5: corrupt/i.test(message)
  );
}

async function count(db, sql) {
  const rows = await db.select(sql, []);
  return Number(rows?.[0]?.n ?? 0);
}

async function verify(db) {
  await db.select('SELECT count(*) AS n FROM mails_fts', []);
  const rows = await db.select("SELECT v FROM mails_fts_config WHERE k = 'version' LIMIT 1", []);
  const v = rows?.[0]?.v;
  if (!(v === 4 || v === 5 || v === '4' || v === '5')) {
    throw new Error(`mails_fts_config.version invalide après réparation (valeur=${JSON.stringify(v ?? null)})`);
  }
}

// With external content, counting mails_fts reads the mails table itself;
// the index's own row count is that of its document-size table.
const INDEXED_ROWS = 'SELECT count(*) AS n FROM mails_fts_docsize';

// Rebuilds the index from the mails and checks it; search works again, so the
// markers of an earlier failed repair are cleared.
async function rebuild(db) {
  await db.execute(REBUILD, []);
  await verify(db);
  await tryExecute(db, 'DELETE FROM settings WHERE key IN ($1, $2)', [MARKER_FAILED_AT, MARKER_LAST_ERROR]);
}

async function rebuildIfEmpty(db) {
  try {
    const mails = await count(db, 'SELECT count(*) AS n FROM mails');
    const fts = await count(db, INDEXED_ROWS);
    if (mails > 0 && fts === 0) {
      log.warn(SCOPE, 'mails_fts vide alors que mails contient des lignes — rebuild', { mails, fts });
      await rebuild(db);
      return true;
    }
  } catch (err) {
    log.warn(SCOPE, 'count check failed (non bloquant)', { error: errorMessage(err) });
  }
  return false;
}

async function recreate(db) {
  for (const trigger of ['mails_ai', 'mails_ad', 'mails_au']) {
    await db.execute(`DROP TRIGGER IF EXISTS ${trigger}`, []);
  }
  try {
    await db.execute('DROP TABLE IF EXISTS mails_fts', []);
  } catch (err) {
    log.warn(SCOPE, 'DROP TABLE mails_fts a échoué, fallback writable_schema', { error: errorMessage(err) });
    // One call, so that the three statements run on the same pooled connection.
    await db.execute(
      'PRAGMA writable_schema = 1; ' +
        "DELETE FROM sqlite_master WHERE name = 'mails_fts' OR name LIKE 'mails_fts_%'; " +
        'PRAGMA writable_schema = RESET;',
      [],
    );
  }
  const { vtable, triggers } = mailsFtsDdl();
  await db.execute(vtable, []);
  for (const t of triggers) await db.execute(t, []);
  await rebuild(db);
}

async function recordFailure(db, err) {
  const upsert =
    'INSERT INTO settings (key, value) VALUES ($1, $2) ' +
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";
  await tryExecute(db, upsert, [MARKER_FAILED_AT, String(Date.now())]);
  await tryExecute(db, upsert, [MARKER_LAST_ERROR, errorMessage(err).slice(0, 500)]);
}

/** Answers true when the index was rebuilt or recreated. */
export async function repairMailsFts(db) {
  try {
    await db.select('SELECT 1 FROM mails_fts LIMIT 1', []);
  } catch (probeError) {
    const detail = errorMessage(probeError);
    if (!isCorruption(detail)) throw probeError;
    log.warn(SCOPE, 'mails_fts corrupt, attempting repair', { detail });
    try {
      await rebuild(db);
      log.info(SCOPE, 'rebuild succeeded');
      return true;
    } catch (err) {
      log.warn(SCOPE, 'rebuild failed, will drop+recreate', { error: errorMessage(err) });
    }
    try {
      await recreate(db);
      log.info(SCOPE, 'recreated, retriggered and rebuilt mails_fts');
      return true;
    } catch (err) {
      await tryExecute(db, 'PRAGMA writable_schema = 0');
      log.error(SCOPE, err, { detail: 'FTS recreation failed — search indisponible jusqu\'au prochain boot' });
      await recordFailure(db, err);
      return false;
    }
  }
  return rebuildIfEmpty(db);
}
