// Timed selects: the channel's own timing record of a select (where the time went
// natively), checked before it is trusted, and the console trace of slow statements
// that developers turn on with the page-global switches __vantrelSlowLog and
// __vantrelSlowMs.
import { invokeCommand } from '../commands.js';

export const TIMING_KEYS = Object.freeze(['schema', 'engine_version', 'command_ms', 'registry_ms', 'pool_ms', 'read_ms', 'decode_ms']);
const PART_KEYS = ['registry_ms', 'pool_ms', 'read_ms', 'decode_ms'];
const DURATION_KEYS = ['command_ms', ...PART_KEYS];
const ENGINE_VERSION = /^\d{1,4}\.\d{1,4}\.\d{1,4}$/;
const MAX_DURATION_MS = 99999999;
export const INVALID_SELECT_RESPONSE = 'invalid_sql_select_response';

const isDuration = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= MAX_DURATION_MS;

/** The channel's timing record as a fresh object of the seven keys, or null when it cannot be trusted. */
export function normalizeSelectTiming(raw) {
  if (!raw || typeof raw !== 'object' || raw.schema !== 1) return null;
  if (typeof raw.engine_version !== 'string' || !ENGINE_VERSION.test(raw.engine_version)) return null;
  if (!DURATION_KEYS.every((k) => isDuration(raw[k]))) return null;
  const parts = PART_KEYS.reduce((sum, k) => sum + raw[k], 0);
  if (parts > raw.command_ms + 2) return null;
  const out = {};
  for (const key of TIMING_KEYS) out[key] = key === 'schema' ? 1 : raw[key];
  return out;
}

/**
 * Rows and timing of one select. A genuine channel handle asks the channel for its
 * timing; any other handle (a test double, a wrapper) is served by its own select.
 */
export async function selectWithDiagnostics(db, query, values, plainSelect, isChannelHandle) {
  if (!isChannelHandle) return { rows: await plainSelect.call(db, query, values), timing: null };
  const reply = await invokeCommand('plugin:sql|select', { db: db.path, query, values: values ?? [], diagnostics: true });
  if (Array.isArray(reply)) return { rows: reply, timing: null };
  if (reply && typeof reply === 'object' && Array.isArray(reply.rows)) {
    return { rows: reply.rows, timing: normalizeSelectTiming(reply.diagnostic) };
  }
  throw new Error(INVALID_SELECT_RESPONSE);
}

// Main-thread lag: how late a 200 ms tick fires, decaying by 0.6 per tick.
const LAG_TICK_MS = 200;
const lagMeter = { started: false, current: 0 };

export function startLagMeter() {
  if (lagMeter.started) return;
  const clock = globalThis.performance;
  if (typeof globalThis.setInterval !== 'function' || typeof clock?.now !== 'function') return;
  lagMeter.started = true;
  let previous = clock.now();
  const timer = globalThis.setInterval(() => {
    const now = clock.now();
    const lag = Math.max(0, Math.round(now - previous - LAG_TICK_MS));
    lagMeter.current = Math.max(lag, Math.round(lagMeter.current * 0.6));
    previous = now;
  }, LAG_TICK_MS);
  timer?.unref?.();
}

export function currentLag() {
  return lagMeter.current;
}

export const DEFAULT_SLOW_MS = 500;

/** The console trace threshold: __vantrelSlowMs when it is a positive finite number. */
export function slowTraceThreshold() {
  const asked = globalThis.__vantrelSlowMs;
  return typeof asked === 'number' && Number.isFinite(asked) && asked > 0 ? asked : DEFAULT_SLOW_MS;
}

const TRACE_STYLE = {
  busy: 'color:#9ca3af',
  SELECT: 'color:#dc2626;font-weight:bold',
  EXEC: 'color:#ea580c;font-weight:bold',
};

/** The console line of one slow statement (nothing unless __vantrelSlowLog is on). */
export function logSlowStatement(kind, elapsedMs, query, rows, { lag = currentLag(), out = globalThis.console } = {}) {
  if (!globalThis.__vantrelSlowLog) return;
  const sql = String(query ?? '').replace(/\s+/g, ' ').trim().slice(0, 200);
  let line;
  let style;
  if (lag >= 0.7 * elapsedMs) {
    line = `[db ${kind} ${elapsedMs}ms · thread principal occupé ~${lag}ms → requête rapide] ${sql}`;
    style = TRACE_STYLE.busy;
  } else {
    const rowsPart = kind === 'SELECT' ? ` · ${rows} rows` : '';
    line = `[slow ${kind} ${elapsedMs}ms${rowsPart} · lag ${lag}ms] ${sql}`;
    style = kind === 'SELECT' ? TRACE_STYLE.SELECT : TRACE_STYLE.EXEC;
  }
  try {
    out?.log?.(`%c${line}`, style);
  } catch {
    // the console is a convenience
  }
}
