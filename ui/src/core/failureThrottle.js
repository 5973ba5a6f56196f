// Reports repeated network failures once per period and per [endpoint, kind, phase], then
// the recovery with the number of attempts.
export function createFailureThrottle({ emit, recovered = () => {}, now = () => Date.now(), periodMs = 300000, maxKeys = 16 } = {}) {
  const entries = new Map();

  function failure(endpoint, message, details = {}) {
    const key = JSON.stringify([endpoint, details?.kind, details?.phase]);
    let entry = entries.get(key);
    if (!entry) {
      if (entries.size >= maxKeys) entries.delete(entries.keys().next().value);
      entry = { endpoint, since: now(), attempts: 0, pending: 0 };
      entries.set(key, entry);
    }
    entry.attempts += 1;
    entry.pending += 1;
    const t = now();
    if (entry.attempts === 1 || t - entry.since >= periodMs || t < entry.since) {
      emit(message, { ...details, attempts: entry.pending });
      entry.pending = 0;
      entry.since = t;
    }
  }

  function success(endpoint) {
    let total = 0;
    for (const [key, entry] of entries) {
      if (entry.endpoint !== endpoint) continue;
      total += entry.attempts;
      entries.delete(key);
    }
    if (total > 0) recovered(endpoint, total);
  }

  return { failure, success };
}
