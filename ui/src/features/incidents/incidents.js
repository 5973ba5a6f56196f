// The incident journal: a short, anonymised record of recent technical incidents kept in the
// school's settings table, fed by the page's uncaught errors and rejections, the logger's
// warnings and errors, the native crash record of the previous run, the native asset
// incidents and any feature that calls `recordIncident`. Unless the user turns it off, the
// entries not yet delivered go to the product site, at most once every twelve minutes.
// Nothing here raises an error to its callers.
import { invokeCommand } from '../../core/commands.js';
import { clearSettingCache, initDb, setSetting } from '../../core/db/client.js';
import { getAppVersion } from '../../core/appVersion.js';
import { extraWords, log, redactExtra, redactForLog, redactStack } from '../../core/log/index.js';
import { callProductService, productServiceUrl } from '../../core/productService.js';
import { getInstallId } from '../../core/usage/analytics.js';
import { osFromUserAgent } from '../../core/usage/presenceSignal.js';

export { renderReport, suggestedFileName } from './report.js';

export const CAPTURE_FLAG_KEY = 'incident_capture_enabled';
export const SEND_FLAG_KEY = 'incident_send_enabled';
export const JOURNAL_KEY = 'incident_journal';
export const SEND_LAST_KEY = 'incident_send_last_at';
export const MAX_INCIDENTS = 20;
export const MAX_JOURNAL_BYTES = 64 * 1024;
export const SEND_MIN_INTERVAL_MS = 720_000;
export const SEND_DEBOUNCE_MS = 15_000;
export const TRACK_INCIDENT_URL = productServiceUrl('trackIncident');
export const SEEN_STORAGE_KEY = 'vantrel.asset-diagnostics.seen.v1';
// The names under which the native side's own incidents are recorded.
export const NATIVE_SOURCE = 'natif';
export const NATIVE_CRASH_CONTEXT = 'natif.panic';

const SEND_TIMEOUT_MS = 5000;
const DUPLICATE_WINDOW_MS = 1000;
const ASSET_POLL_MS = 60_000;
const MESSAGE_MAX = 4000;
const CONTEXT_MAX = 120;
const OVERSIZED_MESSAGE = 1000;
const SELECT_SETTING = 'SELECT value FROM settings WHERE key = $1 LIMIT 1';

const encoder = new TextEncoder();
const byteLength = (text) => encoder.encode(text).length;

function freshState() {
  return {
    installed: false,
    version: '',
    capture: null,
    send: null,
    flagReads: new Map(),
    journal: null,
    loading: null,
    db: null,
    batch: null,
    recent: [],
    recording: false,
    writes: Promise.resolve(),
    sendTimer: null,
    sending: null,
    lastSend: 0,
    assetRunning: false,
    pass: null,
    pollTimer: null,
    starting: null,
    listeners: null,
  };
}

let st = freshState();

/** Forgets the page's journal, flags, timers and listeners (tests; a reload does the same). */
export function resetIncidents() {
  clearTimeout(st.sendTimer);
  clearTimeout(st.pollTimer);
  if (st.listeners) {
    globalThis.window?.removeEventListener('error', st.listeners.error);
    globalThis.window?.removeEventListener('unhandledrejection', st.listeners.rejection);
    log.setLogListener(null);
  }
  abandonBatch();
  st = freshState();
}

// ---- storage --------------------------------------------------------------------------------

async function handle() {
  st.db ??= initDb().catch((err) => {
    st.db = null;
    throw err;
  });
  return st.db;
}

async function readKey(key) {
  try {
    const rows = await (await handle()).select(SELECT_SETTING, [key]);
    return rows.length ? (rows[0].value ?? null) : null;
  } catch {
    return null;
  }
}

async function writeKey(key, value) {
  await setSetting(await handle(), key, value);
  clearSettingCache(key);
}

function readFlag(name, key) {
  if (st[name] !== null) return Promise.resolve(st[name]);
  if (!st.flagReads.has(name)) {
    st.flagReads.set(name, readKey(key).then((value) => {
      st.flagReads.delete(name);
      st[name] ??= value !== '0';
      return st[name];
    }));
  }
  return st.flagReads.get(name);
}

export const isCaptureEnabled = () => readFlag('capture', CAPTURE_FLAG_KEY);
export const isSendEnabled = () => readFlag('send', SEND_FLAG_KEY);

const usable = (e) => e !== null && typeof e === 'object' && !Array.isArray(e) && typeof e.ts === 'string' && typeof e.message === 'string';

function loadJournal() {
  st.loading ??= (async () => {
    let list = [];
    try {
      const parsed = JSON.parse((await readKey(JOURNAL_KEY)) ?? '[]');
      if (Array.isArray(parsed)) list = parsed.filter(usable).slice(-MAX_INCIDENTS);
    } catch {
      // an unreadable journal starts empty
    }
    st.journal ??= list;
    return st.journal;
  })();
  return st.loading;
}

// Keeps the last 20 entries within 64 KiB (a lone oversized entry is cut) and stores them;
// writes are chained, and a failed one is ignored.
function persist() {
  let list = st.journal.slice(-MAX_INCIDENTS);
  while (list.length > 1 && byteLength(JSON.stringify(list)) > MAX_JOURNAL_BYTES) list = list.slice(1);
  if (list.length === 1 && byteLength(JSON.stringify(list)) > MAX_JOURNAL_BYTES) {
    list = [{ ...list[0], stack: '', message: list[0].message.slice(0, OVERSIZED_MESSAGE) }];
  }
  st.journal = list;
  const text = JSON.stringify(list);
  st.writes = st.writes.then(() => writeKey(JOURNAL_KEY, text)).catch(() => {});
  return st.writes;
}

// ---- recording ------------------------------------------------------------------------------

function settleable(entry, identity) {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  const item = { entry, identity, promise, settled: false };
  item.settle = (value) => {
    if (item.settled) return;
    item.settled = true;
    resolve(value);
  };
  return item;
}

function abandonBatch() {
  const batch = st.batch;
  st.batch = null;
  for (const item of batch?.items ?? []) item.settle(null);
}

function buildEntry(input) {
  const extra = input.extra && typeof input.extra === 'object' ? input.extra : undefined;
  const message = redactForLog(input.message ?? '', MESSAGE_MAX, extraWords(extra));
  if (!message) return null;
  const context = redactForLog(input.context ? input.context : 'app', CONTEXT_MAX) || 'app';
  const entry = { ts: new Date().toISOString(), source: String(input.source ?? ''), context, message };
  const stack = [redactExtra(extra), redactStack(typeof input.stack === 'string' ? input.stack : '')]
    .filter(Boolean).join('\n').slice(0, MESSAGE_MAX);
  if (stack) entry.stack = stack;
  if (st.version) entry.version = st.version;
  if (input.level) entry.level = String(input.level);
  return entry;
}

function record(input) {
  const entry = buildEntry(input);
  if (!entry) return Promise.resolve(null);
  const identity = JSON.stringify([entry.source, entry.context, entry.level, entry.message, entry.stack]);
  const queued = st.batch?.items.find((item) => item.identity === identity);
  if (queued) return queued.promise;
  const t = Date.now();
  st.recent = st.recent.filter((r) => t - r.at < DUPLICATE_WINDOW_MS);
  const seen = st.recent.find((r) => r.identity === identity);
  if (seen) return seen.promise;

  const size = byteLength(JSON.stringify(entry));
  const open = st.batch;
  const batch = open ?? { items: [], all: [], bytes: 0 };
  if (batch.items.length >= MAX_INCIDENTS || batch.bytes + size > MAX_JOURNAL_BYTES) return Promise.resolve(null);
  const item = settleable(entry, identity);
  batch.items.push(item);
  batch.all.push(item);
  batch.bytes += size;
  const recentBytes = () => st.recent.reduce((n, r) => n + r.bytes, 0);
  while (st.recent.length && (st.recent.length >= MAX_INCIDENTS || recentBytes() + size > MAX_JOURNAL_BYTES)) st.recent.shift();
  st.recent.push({ identity, at: t, bytes: size, promise: item.promise });
  if (!open) {
    st.batch = batch;
    batch.flushing = new Promise((done) => {
      queueMicrotask(() => flush(batch).finally(done));
    });
  }
  return item.promise;
}

/** Records one incident; answers the stored entry, or null when nothing was stored. */
export function recordIncident(input) {
  if (st.recording || st.capture === false) return Promise.resolve(null);
  st.recording = true;
  try {
    return record(input ?? {});
  } catch {
    return Promise.resolve(null);
  } finally {
    st.recording = false;
  }
}

async function flush(batch) {
  try {
    if (!(await isCaptureEnabled()) || st.batch !== batch) return;
    await loadJournal();
    while (st.batch === batch && st.capture !== false && batch.items.length) {
      const items = batch.items.splice(0);
      batch.bytes = 0;
      for (const item of items) if (!item.entry.version && st.version) item.entry.version = st.version;
      st.journal = [...st.journal, ...items.map((item) => item.entry)].slice(-MAX_INCIDENTS);
      await persist();
      if (st.batch !== batch) return;
      scheduleSend();
      for (const item of items) item.settle(st.journal.includes(item.entry) ? item.entry : null);
    }
  } catch {
    // the promises are settled below
  } finally {
    for (const item of batch.all) item.settle(null);
    if (st.batch === batch) st.batch = null;
  }
}

/** A copy of the journal, oldest first. */
export async function listIncidents() {
  await loadJournal();
  return st.journal.map((entry) => ({ ...entry }));
}

/** Empties the journal; the time of the last send stays. */
export async function clearIncidents() {
  abandonBatch();
  await loadJournal();
  st.journal = [];
  await persist();
  log.info('incident.capture', "journal d'incidents purgé par l'utilisateur");
}

export async function setCaptureEnabled(on) {
  const enabled = Boolean(on);
  st.capture = enabled;
  if (enabled) st.recent = [];
  else abandonBatch();
  try {
    await writeKey(CAPTURE_FLAG_KEY, enabled ? '1' : '0');
  } catch {
    // the flag holds for this page
  }
  log.info('incident.capture', enabled ? "capture activée par l'utilisateur" : 'capture désactivée');
}

export async function setSendEnabled(on) {
  const enabled = Boolean(on);
  st.send = enabled;
  try {
    await writeKey(SEND_FLAG_KEY, enabled ? '1' : '0');
  } catch {
    // the flag holds for this page
  }
  log.info('incident.send', enabled ? "envoi automatique activé par l'utilisateur" : 'envoi automatique désactivé');
}

// ---- sending --------------------------------------------------------------------------------

function scheduleSend() {
  if (st.sendTimer) return;
  const delay = Math.max(SEND_DEBOUNCE_MS, st.lastSend + SEND_MIN_INTERVAL_MS - Date.now());
  st.sendTimer = setTimeout(() => {
    st.sendTimer = null;
    maybeSendIncidents();
  }, delay);
}

function wireEntry(entry) {
  const out = { ts: entry.ts, source: entry.source, context: entry.context, message: entry.message };
  for (const key of ['stack', 'version', 'level']) if (typeof entry[key] === 'string' && entry[key] !== '') out[key] = entry[key];
  return out;
}

async function sendOnce() {
  await loadJournal();
  if (!(await isCaptureEnabled()) || !(await isSendEnabled())) return;
  const last = Date.parse((await readKey(SEND_LAST_KEY)) ?? '');
  const t = Date.now();
  if (Number.isFinite(last) && last <= t && t - last < SEND_MIN_INTERVAL_MS) {
    st.lastSend = last;
    scheduleSend();
    return;
  }
  const pending = st.journal.filter((entry) => !entry.sent).slice(-MAX_INCIDENTS);
  if (!pending.length) return;
  let installId = '';
  try {
    installId = String((await getInstallId()) ?? '');
  } catch {
    // sent without it
  }
  const payload = { install_id: installId, app_version: st.version || '', os: osFromUserAgent(), incidents: pending.map(wireEntry) };
  const answer = await callProductService('trackIncident', { body: payload, timeoutMs: SEND_TIMEOUT_MS });
  if (!answer) return;
  for (const entry of pending) entry.sent = true;
  st.lastSend = Date.now();
  await persist();
  try {
    await writeKey(SEND_LAST_KEY, new Date(st.lastSend).toISOString());
  } catch {
    // the next page reads an older time and waits less
  }
}

/** One send attempt when capture and sending are on; a send under way is answered as is. */
export function maybeSendIncidents() {
  st.sending ??= sendOnce().catch(() => {}).finally(() => {
    st.sending = null;
  });
  return st.sending;
}

// ---- native asset incidents -------------------------------------------------------------------

const ASSET_VERSION = /^(?:unknown|\d{1,4}\.\d{1,4}\.\d{1,4})$/;
const ASSET_MODULES = new Set(['settings', 'backup', 'evaluations', 'other_js', 'other_css']);
const ASSET_PHASES = new Set(['disk_missing', 'disk_read', 'embedded_missing', 'response_build']);
const IO_KINDS = new Set(['not_found', 'permission_denied', 'invalid_input', 'other']);
const SEEN_ITEM = /^[A-Za-z0-9_.|-]{1,100}$/;
const SEEN_MAX = 12;
const SEEN_MAX_TEXT = 4096;

function validAsset(a) {
  return a !== null && typeof a === 'object'
    && Number.isSafeInteger(a.id) && a.id > 0
    && Number.isSafeInteger(a.emitted_ms) && a.emitted_ms > 0 && a.emitted_ms < 8.64e15
    && ASSET_VERSION.test(String(a.engine_version)) && typeof a.engine_version === 'string'
    && ASSET_VERSION.test(String(a.ui_version)) && typeof a.ui_version === 'string'
    && ASSET_MODULES.has(a.module) && ASSET_PHASES.has(a.phase) && IO_KINDS.has(a.io_kind)
    && Number.isSafeInteger(a.os_code) && a.os_code >= 0 && a.os_code <= 65535
    && typeof a.fallback === 'boolean' && typeof a.from_disk === 'boolean';
}

function validAnswer(list) {
  return Array.isArray(list) && list.length <= 3 && list.every(validAsset) && new Set(list.map((a) => a.id)).size === list.length;
}

const seenKey = (a) => [a.engine_version, a.ui_version, a.id, a.emitted_ms].join('|');

function localStore() {
  try {
    const store = globalThis.localStorage;
    store.getItem(SEEN_STORAGE_KEY);
    return store;
  } catch {
    return null;
  }
}

function readSeen(store) {
  try {
    const text = store.getItem(SEEN_STORAGE_KEY);
    if (text === null) return [];
    if (text.length > SEEN_MAX_TEXT) return null;
    const list = JSON.parse(text);
    if (!Array.isArray(list) || list.length > SEEN_MAX) return null;
    return list.every((k) => typeof k === 'string' && SEEN_ITEM.test(k)) ? list : null;
  } catch {
    return null;
  }
}

function writeSeen(store, list) {
  try {
    const text = JSON.stringify(list);
    store.setItem(SEEN_STORAGE_KEY, text);
    return store.getItem(SEEN_STORAGE_KEY) === text;
  } catch {
    return false;
  }
}

function assetExtra(a) {
  return {
    phase: a.phase,
    cause: { kind: a.io_kind, os_code: a.os_code },
    module: a.module,
    fallback: a.fallback ? 'embedded' : 'missing',
    engine_version: a.engine_version,
    ui_version: a.ui_version,
    native_emitted_at: new Date(a.emitted_ms).toISOString(),
    from_disk: a.from_disk,
  };
}

// One pass of the pickup; answers whether it succeeded.
async function assetPass() {
  if (st.assetRunning) return true;
  st.assetRunning = true;
  try {
    const list = await invokeCommand('asset_incidents_read', {});
    if (!validAnswer(list)) return false;
    if (!list.length) return true;
    if (!(await isCaptureEnabled())) {
      await invokeCommand('asset_incidents_ack', { ids: list.map((a) => a.id) });
      return true;
    }
    const store = localStore();
    if (!store) return true;
    const current = new Set(list.map(seenKey));
    const acknowledged = [];
    for (const incident of list) {
      const seen = readSeen(store);
      if (!seen) break;
      const key = seenKey(incident);
      if (seen.includes(key)) {
        acknowledged.push(incident.id);
        continue;
      }
      const next = [...seen, key];
      while (next.length > SEEN_MAX) {
        const old = next.findIndex((k) => !current.has(k));
        if (old < 0) break;
        next.splice(old, 1);
      }
      if (next.length > SEEN_MAX || !writeSeen(store, next)) break;
      const entry = await recordIncident({
        source: NATIVE_SOURCE,
        context: 'ota.asset',
        message: 'refus de chargement d’un module d’interface',
        level: 'warn',
        extra: assetExtra(incident),
      });
      if (entry) {
        acknowledged.push(incident.id);
      } else {
        const back = readSeen(store);
        if (back) writeSeen(store, back.filter((k) => k !== key));
      }
    }
    if (acknowledged.length) await invokeCommand('asset_incidents_ack', { ids: acknowledged });
    return true;
  } catch {
    return false;
  } finally {
    st.assetRunning = false;
  }
}

async function pollAssets() {
  st.pollTimer = null;
  st.pass = assetPass();
  const ok = await st.pass;
  st.pass = null;
  if (ok) st.pollTimer = setTimeout(pollAssets, ASSET_POLL_MS);
}

// ---- installation -----------------------------------------------------------------------------

const errorMessage = (err) => (err instanceof Error || (err && typeof err === 'object' && typeof err.message === 'string')
  ? `${err.name || 'Error'}: ${err.message}` : null);

async function replayNativeCrash() {
  try {
    const crash = await invokeCommand('panic_log_take', {});
    if (!crash || typeof crash.message !== 'string' || !crash.message) return;
    const message = crash.location ? `${crash.message} (${crash.location})` : crash.message;
    const stored = recordIncident({ source: NATIVE_SOURCE, context: NATIVE_CRASH_CONTEXT, message, level: 'error' });
    log.info('incident.panic', 'panic natif de la session précédente rejoué');
    await stored;
  } catch {
    // nothing to replay
  }
}

/**
 * Starts the capture once per page: listeners, the logger's hook, the crash replay, the
 * pickup. Answers a promise of the replay and of the pickup's first pass; it never rejects.
 */
export function installIncidentCapture() {
  if (st.installed) return st.starting;
  st.installed = true;
  getAppVersion().then((version) => {
    st.version = typeof version === 'string' ? version : '';
  }, () => {});
  const win = globalThis.window;
  st.listeners = {
    error: (event) => {
      const err = event?.error;
      recordIncident({
        source: 'window.onerror',
        context: 'window',
        message: errorMessage(err) ?? String(event?.message ?? ''),
        stack: typeof err?.stack === 'string' ? err.stack : undefined,
      });
    },
    rejection: (event) => {
      const reason = event?.reason;
      recordIncident({
        source: 'unhandledrejection',
        context: 'promise',
        message: errorMessage(reason) ?? reason,
        stack: typeof reason?.stack === 'string' ? reason.stack : undefined,
      });
    },
  };
  win?.addEventListener('error', st.listeners.error);
  win?.addEventListener('unhandledrejection', st.listeners.rejection);
  log.setLogListener((entry) => {
    if (entry.level !== 'warn' && entry.level !== 'error') return;
    recordIncident({
      source: 'logger',
      context: entry.context,
      message: entry.err ? `${entry.err.name}: ${entry.err.message}` : entry.message,
      stack: entry.err?.stack,
      extra: entry.extra,
      level: entry.level,
    });
  });
  st.starting = Promise.all([replayNativeCrash(), pollAssets()]).then(() => {}, () => {});
  return st.starting;
}

/** Resolves once no start, recording, journal write, send or pickup pass is under way (tests). */
export async function whenIdle() {
  for (;;) {
    const pending = [st.starting, st.batch?.flushing, st.writes, st.sending, st.pass];
    await Promise.all(pending);
    const now = [st.starting, st.batch?.flushing, st.writes, st.sending, st.pass];
    if (now.every((p, i) => p === pending[i])) return;
  }
}
