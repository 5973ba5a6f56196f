// The one connection of the interface to the active school's database: found from
// the space registry (never guessed when the registry cannot be read), loaded through
// the SQL channel, fenced by its incarnation stamps, brought to the current schema,
// set aside and recreated when the file is damaged, timed, and shared by every caller
// until closeDb. Also the cache of the settings table.
import { configureCommands, invokeCommand } from '../commands.js';
import { Database, isChannelHandle } from './channelDatabase.js';
import { ensureSchema } from './schema.js';
import { log, errorMessage } from './log.js';
import { failureText, isBusyError, withBusyRetry } from './busyRetry.js';
import { currentLag, logSlowStatement, selectWithDiagnostics, slowTraceThreshold, startLagMeter } from './selectTiming.js';
import { createSlowSelectSampler } from './slowSelectSampler.js';
import { applyShowcaseClock, resetShowcaseViewMarkers } from './showcase.js';
import { journalSearchText } from './journalSearchText.js';
import { queryIncarnation, quarantineCorruptDb, runOneOffMigrations } from './openingCommands.js';

export { isBusyError, withBusyRetry };

export const HISTORICAL_ADDRESS = 'sqlite:vantrel.db';
export const QUARANTINED_AT_KEY = 'db_was_quarantined_at';
export const QUARANTINED_FILE_KEY = 'db_quarantined_file';
export const FALLBACK_REASONS = Object.freeze(['registre_illisible', 'plusieurs_ecoles', 'base_dans_spaces', 'spaces_illisible']);

/** What the boot screen shows when the registry cannot say which school to open. */
export const AMBIGUOUS_SPACE_SCREEN = Object.freeze({
  title: "Vantrel n'a pas retrouvé quelle école ouvrir",
  message:
    "Vantrel n'arrive pas à savoir quelle école était ouverte sur ce poste. Pour ne jamais ouvrir une autre " +
    "école, ni une école vide à la place de la vôtre, l'application refuse de démarrer au hasard. Vos données " +
    "ne sont pas touchées. Fermez Vantrel et relancez-le. Si cet écran revient, contactez le support en le signalant.",
});

export class AmbiguousActiveSpaceError extends Error {
  constructor(reason, cause) {
    super(
      "Le registre des espaces est indisponible et la base historique commune n'est pas celle de ce poste " +
        `avec certitude (${reason || 'motif inconnu'}) : refus du repli.`,
    );
    this.name = 'AmbiguousActiveSpaceError';
    this.reason = reason;
    this.cause = cause;
  }
}

const UPSERT_SETTING =
  'INSERT INTO settings(key, value) VALUES($1, $2) ' +
  "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";

const state = { opening: null, current: null, incarnation: null, generation: 0 };
const settingsCache = new Map();

// The guarded native commands read the demonstration flag through the settings cache.
configureCommands({ readSetting: (key) => setting(key) });

const CORRUPTION_WORDS = ['disk image is malformed', 'file is not a database', 'database is malformed'];

/** SQLite's report of a damaged file or of a file that is no database (codes 11 and 26). */
export function isCorruptionError(err) {
  const text = failureText(err);
  const lower = text.toLowerCase();
  if (lower.includes('vtable constructor failed')) return false;
  if (CORRUPTION_WORDS.some((w) => lower.includes(w))) return true;
  return /\bcode: ?(?:11|26)(?!\d)/.test(text);
}

// ---- Which database ------------------------------------------------------------

async function pathExists(path) {
  return (await invokeCommand('plugin:fs|exists', { path })) === true;
}

/** Null when falling back to the historical shared database is safe, else the reason it is not. */
export async function checkHistoricalFallback() {
  const scope = 'db.spaceFallbackGuard';
  let appData;
  try {
    appData = await invokeCommand('plugin:path|resolve_directory', { directory: 'AppData' });
  } catch {
    log.warn(scope, 'plugin fs indisponible, repli historique présumé sûr');
    return null;
  }
  if (typeof appData !== 'string' || appData === '') return null;
  const base = appData.replace(/\/+$/, '');
  const existsOrAbsent = async (path) => {
    try {
      return await pathExists(path);
    } catch {
      log.warn(scope, 'exists() impossible', { path });
      return false;
    }
  };

  const registry = `${base}/spaces.json`;
  if (await existsOrAbsent(registry)) {
    let spaces;
    try {
      spaces = JSON.parse(await invokeCommand('plugin:fs|read_text_file', { path: registry }))?.spaces;
    } catch {
      log.warn(scope, 'spaces.json présent mais illisible');
      return 'registre_illisible';
    }
    if (!Array.isArray(spaces) || spaces.length === 0) return 'registre_illisible';
    if (spaces.length > 1) return 'plusieurs_ecoles';
  }

  const folder = `${base}/spaces`;
  if (!(await existsOrAbsent(folder))) return null;
  try {
    const entries = await invokeCommand('plugin:fs|read_dir', { path: folder });
    for (const entry of entries ?? []) {
      if (entry?.isDirectory && (await pathExists(`${folder}/${entry.name}/vantrel.db`))) return 'base_dans_spaces';
    }
  } catch {
    // A folder that cannot be looked through may hold a school: no guess.
    log.warn(scope, 'dossier spaces présent mais illisible');
    return 'spaces_illisible';
  }
  return null;
}

/** The SQL-channel address of the active school's database. */
export async function resolveDatabaseUrl() {
  let cause = null;
  let error = 'chemin vide';
  try {
    const path = await invokeCommand('spaces_active_db_path', {});
    if (typeof path === 'string' && path !== '') return `sqlite:${path}`;
  } catch (err) {
    cause = err;
    error = failureText(err);
  }
  const reason = await checkHistoricalFallback();
  if (reason) {
    log.error('db.init', 'repli refusé : registre indisponible, base historique ambiguë', { reason, error });
    throw new AmbiguousActiveSpaceError(reason, cause);
  }
  log.warn('db.init', 'registre des espaces indisponible, base historique', { error });
  return HISTORICAL_ADDRESS;
}

// ---- Timing ----------------------------------------------------------------------

let sampler = null;
function slowSelectSampler() {
  sampler ??= createSlowSelectSampler({
    emit: (report) => log.warn('db.slow_select', 'Lecture SQL lente : bilan échantillonné', report),
  });
  return sampler;
}

const clockNow = () => (typeof globalThis.performance?.now === 'function' ? globalThis.performance.now() : Date.now());

/** The handle with its select and execute timed (sampler and console trace). */
export function wrapForSlowLog(db) {
  if (db.__wrappedForSlowLog) return db;
  startLagMeter();
  const genuine = isChannelHandle(db);
  const ownSelect = db.select;
  const ownExecute = db.execute;
  db.select = async function select(query, values) {
    const started = clockNow();
    const { rows, timing } = await selectWithDiagnostics(db, query, values, ownSelect, genuine);
    const elapsed = Math.round(clockNow() - started);
    const count = Array.isArray(rows) ? rows.length : 0;
    slowSelectSampler().observe(query, elapsed, count, currentLag(), values, timing);
    if (elapsed >= slowTraceThreshold()) logSlowStatement('SELECT', elapsed, query, Array.isArray(rows) ? rows.length : '?');
    return rows;
  };
  db.execute = async function execute(query, values) {
    const started = clockNow();
    const result = await ownExecute.call(db, query, values);
    const elapsed = Math.round(clockNow() - started);
    if (elapsed >= slowTraceThreshold()) logSlowStatement('EXEC', elapsed, query, '?');
    return result;
  };
  db.__wrappedForSlowLog = true;
  return db;
}

// ---- Opening ---------------------------------------------------------------------

// Loads the address; with an unready opening stamp, asks the stamp that confirms the file.
// `opened.handle` is set as soon as the load succeeded, for the recovery to close it.
async function openDatabase(address, openingStamp, opened) {
  const handle = await Database.load(address);
  opened.handle = handle;
  let incarnation = null;
  if (openingStamp && openingStamp.ready === false) {
    const confirmed = await queryIncarnation(address, openingStamp);
    incarnation = confirmed?.ready === true ? confirmed : null;
  }
  return { handle, incarnation };
}

async function backfillJournalSearchText(db) {
  const rows = await db.select(
    'SELECT id, source_text FROM direction_journal WHERE search_text IS NULL AND source_text IS NOT NULL',
    [],
  );
  for (const row of rows) {
    await db.execute('UPDATE direction_journal SET search_text = $1 WHERE id = $2', [journalSearchText(row.source_text), row.id]);
  }
}

async function primeSettings(db) {
  try {
    const rows = await db.select('SELECT key, value FROM settings', []);
    for (const row of rows) if (!settingsCache.has(row.key)) settingsCache.set(row.key, row.value);
  } catch (err) {
    log.warn('db.primeSettings', errorMessage(err));
  }
}

async function finishOpening(handle) {
  const wrapped = wrapForSlowLog(handle);
  await primeSettings(wrapped);
  await applyShowcaseClock(wrapped);
  await resetShowcaseViewMarkers(wrapped);
  return wrapped;
}

async function closeQuietly(handle) {
  try {
    await handle?.close(handle.path);
  } catch {
    // already gone
  }
}

async function recoverFromCorruption(address, openingStamp, corruption, opened, generation) {
  log.error('db.init', corruption, { detail: 'corruption globale detectee, quarantaine en cours' });
  await closeQuietly(opened.handle);

  let quarantinedName = null;
  let failure = corruption;
  if (state.generation === generation && openingStamp?.ready === false) {
    try {
      quarantinedName = await quarantineCorruptDb(address, openingStamp);
    } catch (err) {
      failure = err;
    }
  }
  if (quarantinedName === null) {
    log.error('db.init', failure, { detail: 'quarantine_corrupt_db a echoue, recovery impossible' });
    throw corruption;
  }
  log.warn('db.init', 'DB corrompue mise en quarantaine, recreation', { quarantinedName });

  const freshStamp = await queryIncarnation(address);
  if (state.generation !== generation || freshStamp?.ready !== false) throw corruption;
  const reopened = {};
  const { handle, incarnation } = await openDatabase(address, freshStamp, reopened);
  if (!incarnation) {
    await closeQuietly(handle);
    throw corruption;
  }
  await ensureSchema(handle);
  try {
    await handle.execute(UPSERT_SETTING, [QUARANTINED_AT_KEY, String(Date.now())]);
    if (quarantinedName) await handle.execute(UPSERT_SETTING, [QUARANTINED_FILE_KEY, quarantinedName]);
  } catch (err) {
    log.warn('db.init', 'trace de quarantaine non persistee', { error: errorMessage(err) });
  }
  return { handle: await finishOpening(handle), incarnation };
}

async function openActiveDatabase(generation) {
  const address = await resolveDatabaseUrl();
  const openingStamp = await queryIncarnation(address);
  const opened = {};
  try {
    const { handle, incarnation } = await openDatabase(address, openingStamp, opened);
    await ensureSchema(handle);
    await runOneOffMigrations();
    try {
      await backfillJournalSearchText(handle);
    } catch (err) {
      log.warn('db.init', 'backfill journal search_text non applique', { error: errorMessage(err) });
    }
    return { handle: await finishOpening(handle), incarnation };
  } catch (err) {
    if (!isCorruptionError(err)) throw err;
    return recoverFromCorruption(address, openingStamp, err, opened, generation);
  }
}

/** The open, schema-current, timed handle of the active school; every caller shares it. */
export function initDb() {
  if (state.opening) return state.opening;
  const generation = state.generation;
  let promise = null;
  promise = (async () => {
    const { handle, incarnation } = await openActiveDatabase(generation);
    if (state.generation === generation && state.opening === promise) {
      state.current = handle;
      state.incarnation = incarnation;
    }
    return handle;
  })();
  state.opening = promise;
  promise.catch((err) => {
    // A busy database or an unfinished schema is tried again by the next caller.
    const retry = isBusyError(err) || err?.code === 'schema_incomplete';
    if (retry && state.opening === promise) state.opening = null;
  });
  return promise;
}

/** Closes the current database; an opening still under way never becomes current. */
export async function closeDb() {
  const opening = state.opening;
  state.generation += 1;
  state.current = null;
  state.incarnation = null;
  if (!opening) return;
  try {
    const handle = await opening;
    await handle.close();
  } catch {
    // a failed opening has nothing to close
  }
  if (state.opening === opening) {
    state.opening = null;
    settingsCache.clear();
  }
}

/** The record of a database set aside at an earlier opening, once; then null. */
export async function consumeQuarantineNotice() {
  try {
    const db = await initDb();
    const rows = await db.select('SELECT key, value FROM settings WHERE key IN ($1, $2)', [QUARANTINED_AT_KEY, QUARANTINED_FILE_KEY]);
    if (!rows.length) return null;
    const values = new Map(rows.map((r) => [r.key, r.value]));
    const at = Number.parseInt(values.get(QUARANTINED_AT_KEY) ?? '0', 10) || 0;
    if (at === 0) return null;
    await db.execute('DELETE FROM settings WHERE key IN ($1, $2)', [QUARANTINED_AT_KEY, QUARANTINED_FILE_KEY]);
    clearSettingCache(QUARANTINED_AT_KEY);
    clearSettingCache(QUARANTINED_FILE_KEY);
    return { at, file: values.get(QUARANTINED_FILE_KEY) ?? '' };
  } catch (err) {
    log.warn('db.quarantineNotice', errorMessage(err));
    return null;
  }
}

// ---- Current database --------------------------------------------------------------

/** The current handle and its incarnation, with a test that both are still current. */
export function captureCurrentDb() {
  const db = state.current;
  if (!db) return null;
  const generation = state.generation;
  return Object.freeze({
    db,
    appelIncarnation: state.incarnation,
    isCurrent: () => state.generation === generation && state.current === db,
  });
}

export function isCurrentDb(db) {
  return db != null && db === state.current;
}

// ---- Settings ----------------------------------------------------------------------

/** The value of a settings key (null when absent), through the cache. */
export async function setting(key) {
  if (settingsCache.has(key)) return settingsCache.get(key);
  const generation = state.generation;
  const db = await initDb();
  const rows = await db.select('SELECT value FROM settings WHERE key = $1 LIMIT 1', [key]);
  const value = rows.length ? (rows[0].value ?? null) : null;
  if (state.generation === generation) settingsCache.set(key, value);
  return value;
}

export function settingText(value) {
  return value === null || value === undefined ? '' : String(value);
}

/** Writes one key (busy retried); the cache is left as it was. */
export async function setSetting(db, key, value) {
  await withBusyRetry(() => db.execute(UPSERT_SETTING, [key, settingText(value)]));
}

/**
 * Writes several keys ([key, value] pairs) in one call and one transaction, all or none (busy
 * retried); the cache is left as it was.
 */
export async function setSettings(db, entries) {
  if (typeof db.transaction !== 'function') {
    for (const [key, value] of entries) await setSetting(db, key, value);
    return;
  }
  const steps = entries.map(([key, value]) => ({ query: UPSERT_SETTING, values: [key, settingText(value)] }));
  await withBusyRetry(() => db.transaction(steps));
}

export function clearSettingCache(key) {
  if (key === undefined) settingsCache.clear();
  else settingsCache.delete(key);
}

/**
 * The mail account of the school: its login (or address) and an empty password. The
 * password itself stays on the native side, which takes the stored one.
 */
export async function _accountCreds() {
  const text = async (key) => String((await setting(key)) ?? '').trim();
  const address = (await text('mail_nominative_email')) || (await text('account_email'));
  const login = await text('account_imap_user');
  const inKeychain = (await setting('imap_password_in_keychain')) === '1';
  const db = await initDb();
  const rows = await db.select(
    "SELECT 1 AS present FROM settings WHERE key = 'account_imap_password' AND value <> '' LIMIT 1",
    [],
  );
  if (!address || !(inKeychain || rows.length > 0)) throw new Error('Compte non configuré');
  return { email: login || address, password: '' };
}
