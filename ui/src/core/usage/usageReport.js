// The weekly usage report: counters of tabs opened and actions done, kept in the school
// database (table usage_counters) and sent at most once every 7 days with the school's size
// as classes, never a name, an address or a text. Counting is in memory and flushed every
// 5 seconds; a report that fails is sent again with the same token.
import { isUndoSuspended } from '../api/index.js';
import { captureCurrentDb, initDb, setting } from '../db/client.js';
import { withBusyRetry } from '../db/busyRetry.js';
import { recordTimeSaved } from '../db/timeSaved.js';
import { daysBetween, parseLocalDate, toLocalDateText } from '../localDate.js';
import { log } from '../log/index.js';
import { callProductService } from '../productService.js';
import { USAGE_FLAG_KEY, isUsageFlagOn, storeSetting } from './analytics.js';

export const COUNTER_KEY = /^(?:nav|do)_[a-z0-9_]{1,36}$/;
export const MAX_COUNTER_KEYS = 44;
const MAX_REPORT_ENTRIES = 60;
const FLUSH_DELAY_MS = 5000;
const REPORT_TIMEOUT_MS = 5000;
const LAST_SENT_KEY = 'usage_report_last_sent';
const TOKEN_KEY = 'usage_report_pending_token';
const CREATE_TABLE = 'CREATE TABLE IF NOT EXISTS usage_counters (key TEXT PRIMARY KEY, value INTEGER NOT NULL DEFAULT 0)';
const ADD_COUNT = 'INSERT INTO usage_counters (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = value + excluded.value';
const SUBTRACT_SENT = 'UPDATE usage_counters SET value = MAX(0, value - $1) WHERE key = $2';

// School-size statistics, each reported as a class: the number of bounds reached. With a
// sentinel, the sentinel is class 0 and every other value one more.
export const SIZE_STATISTICS = Object.freeze([
  { key: 'st_eleves', sql: "SELECT COUNT(*) AS n FROM students WHERE status = 'active'", bounds: [50, 150, 300] },
  { key: 'st_classes', sql: 'SELECT COUNT(*) AS n FROM classes', bounds: [5, 10, 20] },
  { key: 'st_enseignants', sql: 'SELECT COUNT(*) AS n FROM class_teachers', bounds: [5, 10, 20] },
  { key: 'st_contacts', sql: "SELECT COUNT(*) AS n FROM contacts WHERE status = 'active'", bounds: [100, 300, 600] },
  { key: 'st_mails', sql: 'SELECT COUNT(*) AS n FROM mails', bounds: [500, 2000, 10000] },
  { key: 'st_mails_non_lus', sql: 'SELECT COUNT(*) AS n FROM mails WHERE is_unread = 1', bounds: [10, 50, 200] },
  { key: 'st_taches_ouvertes', sql: "SELECT COUNT(*) AS n FROM tasks WHERE status <> 'done' AND archived_at IS NULL AND abandoned_at IS NULL", bounds: [5, 20, 50] },
  { key: 'st_evenements', sql: 'SELECT COUNT(*) AS n FROM events', bounds: [10, 50, 200] },
  { key: 'st_journal_entrees', sql: 'SELECT COUNT(*) AS n FROM direction_journal', bounds: [10, 50, 200] },
  { key: 'st_absences', sql: 'SELECT COUNT(*) AS n FROM mail_absences', bounds: [20, 100, 500] },
  { key: 'st_livrets_ebep', sql: 'SELECT COUNT(*) AS n FROM ebep_livrets', bounds: [3, 10, 25] },
  { key: 'st_documents', sql: 'SELECT COUNT(*) AS n FROM documents', bounds: [50, 200, 1000] },
  { key: 'st_formulaires', sql: 'SELECT COUNT(*) AS n FROM form_instances', bounds: [10, 50, 200] },
  { key: 'st_parcours', sql: 'SELECT COUNT(*) AS n FROM bundles WHERE archived_at IS NULL', bounds: [3, 10, 25] },
  { key: 'st_sauvegarde_age_j', backupAge: true, bounds: [1, 3, 7, 30], sentinel: -1 },
]);

/** The size class of a value. */
export function bucketIndex(value, bounds, sentinel) {
  const reached = bounds.filter((b) => value >= b).length;
  if (sentinel === undefined) return reached;
  return value === sentinel ? 0 : reached + 1;
}

const errorText = (err) => String(err?.message ?? err);

// ---- Counting ------------------------------------------------------------------------------

const counting = {
  pending: new Map(),
  known: null,
  tableReady: false,
  timer: null,
  chain: Promise.resolve(),
  pagehide: false,
};

function canHold(key) {
  if (counting.pending.has(key) || counting.known?.has(key)) return true;
  const distinct = new Set([...(counting.known ?? []), ...counting.pending.keys()]);
  return distinct.size < MAX_COUNTER_KEYS;
}

function scheduleFlush() {
  if (!counting.pagehide && globalThis.window?.addEventListener) {
    counting.pagehide = true;
    globalThis.window.addEventListener('pagehide', () => { flushUsageCounters(); });
  }
  if (counting.timer !== null) return;
  counting.timer = setTimeout(() => {
    counting.timer = null;
    flushUsageCounters();
  }, FLUSH_DELAY_MS);
}

/** Counts `units` of a nav_/do_ key, and credits the time saved of `action` (the key by default; null for none). */
export function countUsage(key, units = 1, { db, receipt, action } = {}) {
  if (typeof key !== 'string' || !COUNTER_KEY.test(key)) return false;
  if (typeof units !== 'number' || !(units > 0)) return false;
  const n = Math.trunc(units);
  if (n < 1) return false;
  const credited = action === undefined ? key : action;
  if (credited !== null && key !== 'do_mail_envoye' && !isUndoSuspended()) {
    recordTimeSaved(credited, { db, units: n, receipt });
  }
  if (!canHold(key)) return false;
  counting.pending.set(key, (counting.pending.get(key) ?? 0) + n);
  scheduleFlush();
  return true;
}

async function flushOnce() {
  const taken = new Map(counting.pending);
  counting.pending.clear();
  if (!taken.size) return;
  const left = new Map(taken);
  try {
    const db = await initDb();
    if (!counting.tableReady) {
      await withBusyRetry(() => db.execute(CREATE_TABLE, []));
      counting.tableReady = true;
    }
    if (!counting.known) {
      const rows = await db.select('SELECT key FROM usage_counters', []);
      counting.known = new Set(rows.map((r) => r.key));
    }
    for (const [key, value] of taken) {
      if (!counting.known.has(key) && counting.known.size >= MAX_COUNTER_KEYS) {
        left.delete(key);
        continue;
      }
      await withBusyRetry(() => db.execute(ADD_COUNT, [key, value]));
      counting.known.add(key);
      left.delete(key);
    }
  } catch (err) {
    for (const [key, value] of left) counting.pending.set(key, (counting.pending.get(key) ?? 0) + value);
    log.info('usage.counters', 'compteurs gardés pour plus tard', { error: errorText(err) });
  }
}

/** Writes the counts held in memory; flushes run one after the other. */
export function flushUsageCounters() {
  if (counting.timer !== null) {
    clearTimeout(counting.timer);
    counting.timer = null;
  }
  counting.chain = counting.chain.then(flushOnce, flushOnce);
  return counting.chain;
}

// ---- The report ------------------------------------------------------------------------------

export const isUsageReportEnabled = isUsageFlagOn;

/** Turns the report (and the technical events) on or off. */
export async function setUsageReportEnabled(enabled) {
  await storeSetting(USAGE_FLAG_KEY, enabled ? '1' : '0');
}

function randomHex(bytes) {
  const values = globalThis.crypto.getRandomValues(new Uint8Array(bytes));
  return [...values].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function reportToken() {
  const stored = String((await setting(TOKEN_KEY)) ?? '');
  if (/^[0-9a-f]{32}$/.test(stored)) return stored;
  const token = randomHex(16);
  await storeSetting(TOKEN_KEY, token);
  return token;
}

/** "major.minor" of a version text, or "" when it does not start that way. */
export function reportVersion(version) {
  const m = /^(\d{1,3})\.(\d{1,4})/.exec(String(version ?? ''));
  return m ? `${m[1]}.${m[2]}` : '';
}

async function sizeValue(db, stat, today) {
  if (!stat.backupAge) return Number((await db.select(stat.sql, []))[0]?.n ?? 0);
  const last = String((await setting('last_backup_at')) ?? '');
  const at = last ? new Date(last) : null;
  if (!at || Number.isNaN(at.getTime())) return stat.sentinel;
  return Math.max(0, daysBetween(at, today));
}

/** The size classes of the school, by key; a statistic that cannot be read is left out. */
export async function sizeClasses(db, today = new Date()) {
  const out = {};
  for (const stat of SIZE_STATISTICS) {
    try {
      out[stat.key] = bucketIndex(await sizeValue(db, stat, today), stat.bounds, stat.sentinel);
    } catch (err) {
      log.info('usage.report', 'statistique illisible', { key: stat.key, error: errorText(err) });
    }
  }
  return out;
}

/** The report of a period: {report_token, app_version, period_days, counters}. */
export async function buildUsageReport(db, periodDays, today = new Date()) {
  const rows = await db.select('SELECT key, value FROM usage_counters WHERE value > 0 ORDER BY key', []);
  const counters = {};
  let entries = 0;
  for (const row of rows) {
    if (!COUNTER_KEY.test(row.key) || entries >= MAX_REPORT_ENTRIES) continue;
    counters[row.key] = Number(row.value);
    entries += 1;
  }
  for (const [key, value] of Object.entries(await sizeClasses(db, today))) {
    if (entries >= MAX_REPORT_ENTRIES) break;
    counters[key] = value;
    entries += 1;
  }
  return {
    report_token: await reportToken(),
    app_version: reportVersion(await setting('app_version')),
    period_days: periodDays,
    counters,
  };
}

const check = { running: false, timer: null, started: false };

/** Sends the report when its period is due; answers what happened ("sent", "stale", "early"…). */
export async function sendUsageReportIfDue(today = new Date()) {
  if (check.running) return 'running';
  check.running = true;
  try {
    if (!(await isUsageReportEnabled())) return 'disabled';
    const current = captureCurrentDb();
    if (!current) return 'no-database';
    const { db } = current;
    const start = parseLocalDate(String((await setting(LAST_SENT_KEY)) ?? ''));
    const todayText = toLocalDateText(today);
    if (!start) {
      await storeSetting(LAST_SENT_KEY, todayText);
      return 'started';
    }
    const days = daysBetween(start, today);
    if (days > 28) {
      await withBusyRetry(() => db.execute('DELETE FROM usage_counters', []));
      await storeSetting(TOKEN_KEY, '');
      await storeSetting(LAST_SENT_KEY, todayText);
      return 'stale';
    }
    if (days < 7) return 'early';
    await flushUsageCounters();
    const report = await buildUsageReport(db, days, today);
    const answer = await callProductService('trackUsage', { body: report, timeoutMs: REPORT_TIMEOUT_MS });
    if (!answer?.ok || !current.isCurrent()) {
      log.info('usage.report', 'bilan non envoyé (non fatal)', { status: answer?.status ?? null });
      return 'failed';
    }
    await storeSetting(LAST_SENT_KEY, todayText);
    for (const [key, value] of Object.entries(report.counters)) {
      if (COUNTER_KEY.test(key)) await withBusyRetry(() => db.execute(SUBTRACT_SENT, [value, key]));
    }
    await storeSetting(TOKEN_KEY, '');
    return 'sent';
  } catch (err) {
    log.info('usage.report', 'bilan non envoyé (non fatal)', { error: errorText(err) });
    return 'failed';
  } finally {
    check.running = false;
  }
}

/** What the next report would carry, for the settings' preview. */
export async function previewUsageReport(today = new Date()) {
  try {
    await flushUsageCounters();
    const db = await initDb();
    const start = parseLocalDate(String((await setting(LAST_SENT_KEY)) ?? ''));
    const days = Math.max(1, start ? daysBetween(start, today) : 0);
    return await buildUsageReport(db, days, today);
  } catch (err) {
    log.info('usage.report', 'aperçu du bilan impossible', { error: errorText(err) });
    return { counters: {} };
  }
}

const CHECK_EVERY_MS = 6 * 3600 * 1000;
const randomDelay = () => (10 + Math.random() * 30) * 60 * 1000;

function scheduleCheck() {
  if (check.timer !== null) return;
  check.timer = setTimeout(() => {
    check.timer = null;
    sendUsageReportIfDue();
  }, randomDelay());
}

/** Starts the checks once: soon after the start, after each return to the window, every 6 hours. */
export function startUsageReportScheduler(onResumed) {
  if (check.started) return;
  check.started = true;
  scheduleCheck();
  if (typeof onResumed === 'function') onResumed(() => scheduleCheck());
  setInterval(scheduleCheck, CHECK_EVERY_MS);
}

/** Forgets the page's state (tests). */
export function resetUsageCounting() {
  if (counting.timer !== null) clearTimeout(counting.timer);
  counting.pending.clear();
  counting.known = null;
  counting.tableReady = false;
  counting.timer = null;
  counting.chain = Promise.resolve();
}
