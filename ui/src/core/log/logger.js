// The interface's one logger: a ring buffer of the last 500 records, the developer console
// above a threshold, the file journal for warnings and errors, and one listener.
import { normalizeError } from '../errors.js';

export const LEVELS = { debug: 10, info: 20, warn: 30, error: 40 };
export const BUFFER_SIZE = 500;
const BADGE = { debug: '#64748b', info: '#2563eb', warn: '#d97706', error: '#dc2626' };
const CONSOLE_METHOD = { debug: 'log', info: 'info', warn: 'warn', error: 'error' };
const RESET_STYLE = 'color:inherit;font-weight:normal';

function threshold() {
  const asked = globalThis.__vantrelLogLevel;
  return typeof asked === 'string' && Object.hasOwn(LEVELS, asked) ? LEVELS[asked] : LEVELS.warn;
}

function badgeStyle(level) {
  return `color:#fff;padding:1px 6px;border-radius:3px;font-weight:600;background:${BADGE[level]}`;
}

export function createLogger({ journal, console: out = globalThis.console, now = () => new Date() } = {}) {
  const buffer = [];
  let listener = null;

  function dispatch(record) {
    buffer.push(record);
    if (buffer.length > BUFFER_SIZE) buffer.splice(0, buffer.length - BUFFER_SIZE);
    if (LEVELS[record.level] >= LEVELS.warn && journal) {
      try {
        journal.append(record);
      } catch {
        // the journal never fails outward
      }
    }
    if (listener) {
      try {
        listener(record);
      } catch {
        // a listener's failure is its own
      }
    }
    if (LEVELS[record.level] < threshold()) return;
    try {
      const args = [`%c${record.level.toUpperCase()}%c ${record.context} — ${record.message}`, badgeStyle(record.level), RESET_STYLE];
      if (record.extra) args.push(record.extra);
      if (record.err) args.push(record.err);
      out?.[CONSOLE_METHOD[record.level]]?.(...args);
    } catch {
      // the console is a convenience
    }
  }

  function make(level, context, message, extra) {
    const record = { ts: now().toISOString(), level, context: String(context), message: String(message) };
    if (extra) record.extra = extra;
    return record;
  }

  return {
    debug: (context, message, extra) => dispatch(make('debug', context, message, extra)),
    info: (context, message, extra) => dispatch(make('info', context, message, extra)),
    warn: (context, message, extra) => dispatch(make('warn', context, message, extra)),
    error(context, err, extra) {
      const normalized = err === undefined ? undefined : normalizeError(err);
      const record = make('error', context, normalized ? normalized.message : '', extra);
      if (normalized) record.err = normalized;
      dispatch(record);
    },
    tail(n = 100) {
      if (!(n > 0)) return [];
      return buffer.slice(Math.max(0, buffer.length - Math.floor(n)));
    },
    setLogListener(fn) {
      listener = typeof fn === 'function' ? fn : null;
    },
  };
}
