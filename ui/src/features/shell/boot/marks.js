// The boot's performance marks and their cascade in the log.
import { log } from '../../../core/log/index.js';

export const BOOT_MARKS = Object.freeze(['app:start', 'db:open', 'schema:applied', 'first-render', 'user-ready']);

const perf = () => globalThis.performance;

export function markBoot(name) {
  try {
    perf()?.mark?.(name);
  } catch {
    // marks are diagnostics only
  }
}

function startOf(name) {
  const entries = perf()?.getEntriesByName?.(name, 'mark') ?? [];
  return entries.length ? entries[0].startTime : null;
}

/** Every mark as {name, t_ms} (milliseconds since "app:start", rounded), sorted by time. */
export function dumpBootMarks() {
  const origin = startOf('app:start') ?? 0;
  return (perf()?.getEntriesByType?.('mark') ?? [])
    .map((m) => ({ name: m.name, t_ms: Math.round(m.startTime - origin) }))
    .sort((a, b) => a.t_ms - b.t_ms);
}

export function logBootCascade() {
  try {
    const origin = startOf('app:start');
    const cascade = {};
    for (const name of BOOT_MARKS) {
      const at = startOf(name);
      if (origin !== null && at !== null) cascade[name] = Math.round(at - origin);
    }
    log.info('boot.perf', 'cascade ms', cascade);
  } catch (err) {
    log.warn('boot.perf', 'cascade dump failed', { error: String(err?.message ?? err) });
  }
}
