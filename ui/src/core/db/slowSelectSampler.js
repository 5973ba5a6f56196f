// Condenses repeatedly slow selects into a few reports: one aggregate per statement
// signature, flushed a minute after its first sample, under a budget kept in local
// storage (12 reports a day, 3 an hour, one a day per signature).
import { normalizeSelectTiming } from './selectTiming.js';

export const SAMPLE_THRESHOLD_MS = 500;
export const FLUSH_DELAY_MS = 60000;
export const MAX_PENDING_SIGNATURES = 3;
export const BUDGET_KEY = 'vantrel.slow-select.budget.v1';
export const BUDGET_MAX_TEXT = 4096;
export const BUDGET_PER_DAY = 12;
export const BUDGET_PER_HOUR = 3;
const DAY_MS = 86400000;
const HOUR_MS = 3600000;
const ROUND_STEP_MS = 100;
const ROUND_CEILING_MS = 3600000;
const ROWS_CEILING = 1048576;
const COUNTER_CEILING = 1000000;
const MAX_QUERY_LENGTH = 65536;
const REPORT_ID = /^[0-9a-f]{64}$/;
const NATIVE_KEYS = ['command_ms', 'registry_ms', 'pool_ms', 'read_ms', 'decode_ms', 'outside_ms'];

// Token forms, tried in this order at each position (blanks are skipped between tokens).
const TOKEN = new RegExp(
  [
    '--[^\\n]*',
    '/\\*[\\s\\S]*?(?:\\*/|$)',
    "[xX]'(?:[^']|'')*'",
    "'(?:[^']|'')*'",
    '"(?:[^"]|"")*"',
    '`[^`]*`',
    '\\[[^\\]]*\\]',
    '(?:\\?\\w*|[$:@]\\w+)(?:::\\w+)*(?:\\([^)]*\\))?',
    '0[xX][0-9a-fA-F]+',
    '(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][+-]?\\d+)?',
    '[A-Za-z_\\u{80}-\\u{10FFFF}][A-Za-z0-9_\\u{80}-\\u{10FFFF}]*',
    '\\S',
  ].join('|'),
  'uy',
);
const BLANK = /\s+/y;
const PLACEHOLDER_START = /^(?:[?$:@'"`[]|[xX]'|\d|\.\d)/;

/** The statement's normalised text: literals and parameters as "?", words in lower case; null when unusable. */
export function slowSelectSignature(query) {
  if (typeof query !== 'string' || query.length > MAX_QUERY_LENGTH) return null;
  const tokens = [];
  let at = 0;
  while (at < query.length) {
    BLANK.lastIndex = at;
    if (BLANK.test(query)) {
      at = BLANK.lastIndex;
      continue;
    }
    TOKEN.lastIndex = at;
    const m = TOKEN.exec(query);
    if (!m) break;
    at = TOKEN.lastIndex;
    const token = m[0];
    if (token.startsWith('--') || token.startsWith('/*')) continue;
    tokens.push(PLACEHOLDER_START.test(token) ? '?' : token.toLowerCase());
  }
  return tokens.join(' ');
}

export async function reportIdOf(signature) {
  const bytes = new TextEncoder().encode(`slow-select-v1|${signature}`);
  const digest = await globalThis.crypto.subtle.digest('SHA-256', bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function roundDuration(ms) {
  return Math.min(ROUND_CEILING_MS, Math.ceil(Math.max(0, ms) / ROUND_STEP_MS) * ROUND_STEP_MS);
}

export function rowBucket(n) {
  if (!(n > 0)) return 0;
  let bucket = 1;
  while (bucket < n && bucket < ROWS_CEILING) bucket *= 2;
  return bucket;
}

const bump = (n) => Math.min(COUNTER_CEILING, n + 1);

function mentionsPrivateSettings(query, values) {
  if (!/\bsettings\b/i.test(query) || !Array.isArray(values)) return false;
  return values.some((v) => typeof v === 'string' && (v.startsWith('incident_') || v === 'install_id'));
}

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The budget's entries under 24 hours old, or null when there is no usable budget. */
function readBudget(storage, now) {
  if (!storage) return null;
  const text = storage.getItem(BUDGET_KEY);
  if (text === null || text === undefined) return [];
  if (typeof text !== 'string' || text.length > BUDGET_MAX_TEXT) return null;
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== 'object' || parsed.schema !== 1) return null;
  const { entries } = parsed;
  if (!Array.isArray(entries) || entries.length > BUDGET_PER_DAY) return null;
  const valid = entries.every(
    (e) => e && typeof e.id === 'string' && REPORT_ID.test(e.id) && Number.isSafeInteger(e.at) && e.at >= 0,
  );
  if (!valid) return null;
  return entries.filter((e) => now - e.at < DAY_MS).map((e) => ({ id: e.id, at: e.at }));
}

function budgetHasRoom(entries, now) {
  return entries.length < BUDGET_PER_DAY && entries.filter((e) => now - e.at < HOUR_MS).length < BUDGET_PER_HOUR;
}

function reportOf(id, agg, now) {
  const window = roundDuration(now - agg.start);
  if (!agg.native) {
    return {
      schema: 1, query_sig: id, samples: agg.count, max_ms: agg.max, lag_ms: agg.lag,
      rows: agg.rows, thread_samples: agg.thread, window_ms: window,
    };
  }
  const n = agg.native;
  return {
    schema: 2, query_sig: id, samples: agg.count, max_ms: agg.max, rows: agg.rows, window_ms: window,
    thread: { lag_ms: agg.lag, samples: agg.thread },
    native: {
      samples: n.samples, engine_version: n.engine_version, command_ms: n.command_ms, registry_ms: n.registry_ms,
      pool_ms: n.pool_ms, read_ms: n.read_ms, decode_ms: n.decode_ms, outside_ms: n.outside_ms,
    },
  };
}

/** A sampler: observe(query, elapsedMs, rowCount, lagMs, values, timing). */
export function createSlowSelectSampler({ emit, now = () => Date.now(), storage } = {}) {
  const store = storage === undefined ? defaultStorage() : storage;
  const pending = new Map();
  const reported = new Map();
  let timer = null;
  let flushing = false;

  function schedule() {
    if (timer !== null || flushing || pending.size === 0) return;
    timer = setTimeout(flush, FLUSH_DELAY_MS);
    timer?.unref?.();
  }

  async function flush() {
    timer = null;
    flushing = true;
    const [signature, agg] = pending.entries().next().value;
    try {
      const id = await reportIdOf(signature);
      const t = now();
      const entries = readBudget(store, t);
      if (entries === null) return;
      const known = entries.find((e) => e.id === id);
      if (known) {
        reported.set(signature, known.at);
        return;
      }
      if (!budgetHasRoom(entries, t)) return;
      const text = JSON.stringify({ schema: 1, entries: [...entries, { id, at: t }] });
      store.setItem(BUDGET_KEY, text);
      if (store.getItem(BUDGET_KEY) !== text) return;
      reported.set(signature, t);
      emit?.(reportOf(id, agg, t));
    } catch {
      // a report is never worth a failure
    } finally {
      pending.delete(signature);
      flushing = false;
      schedule();
    }
  }

  function observe(query, elapsedMs, rowCount, lagMs, values, timing) {
    try {
      if (!Number.isFinite(elapsedMs) || elapsedMs < SAMPLE_THRESHOLD_MS) return;
      if (mentionsPrivateSettings(query, values)) return;
      const signature = slowSelectSignature(query);
      if (signature === null) return;
      const t = now();
      for (const [sig, at] of reported) if (t - at >= DAY_MS) reported.delete(sig);
      if (reported.has(signature)) return;
      let agg = pending.get(signature);
      if (!agg) {
        if (pending.size >= MAX_PENDING_SIGNATURES) return;
        const entries = readBudget(store, t);
        if (entries === null || !budgetHasRoom(entries, t)) return;
        agg = { count: 0, max: 0, lag: 0, rows: 0, thread: 0, start: t };
        pending.set(signature, agg);
      }
      agg.count = bump(agg.count);
      agg.max = Math.max(agg.max, roundDuration(elapsedMs));
      agg.lag = Math.max(agg.lag, Number.isFinite(lagMs) ? roundDuration(lagMs) : 0);
      agg.rows = Math.max(agg.rows, Number.isFinite(rowCount) ? rowBucket(rowCount) : 0);
      if (lagMs >= 0.7 * elapsedMs) agg.thread = bump(agg.thread);
      const record = normalizeSelectTiming(timing);
      if (record && record.command_ms <= elapsedMs + 2 && (!agg.native || agg.native.engine_version === record.engine_version)) {
        agg.native ??= { samples: 0, engine_version: record.engine_version };
        const n = agg.native;
        n.samples = bump(n.samples);
        const measured = { ...record, outside_ms: Math.max(0, elapsedMs - record.command_ms) };
        for (const key of NATIVE_KEYS) n[key] = Math.max(n[key] ?? 0, roundDuration(measured[key]));
      }
      schedule();
    } catch {
      // sampling never disturbs the select it measures
    }
  }

  return { observe };
}
