// The shared read cache: values by key and by school mailbox, fresh for 5 minutes
// within one generation; every successful change moves the generation on, after
// which entries are answered only to readers that accept a stale copy.
export const READ_CACHE_LIFETIME_MS = 300000;
export const MAIL_CONNECTED_EVENT = 'vantrel:messagerie-branchee';

const entries = new Map();
const loads = new Map();
let generation = 0;
let scopeOf = () => '';

/** Names the current school mailbox path (entries of another mailbox are never seen). */
export function setReadCacheScope(fn) {
  scopeOf = typeof fn === 'function' ? fn : () => '';
}

function storedKey(key) {
  let scope = '';
  try {
    scope = String(scopeOf() ?? '');
  } catch {
    scope = '';
  }
  return `${scope}\u0000${key}`;
}

const copyOf = (value) => (value !== null && typeof value === 'object' ? structuredClone(value) : value);

export function bumpApiCacheGeneration() {
  generation += 1;
}

globalThis.window?.addEventListener?.(MAIL_CONNECTED_EVENT, bumpApiCacheGeneration);

/**
 * A copy of the value of `key`, from the cache or from `loader`. Options: `allowStale`
 * (a stale entry answers at once), `force` (always load), `keep(value)` (whether a loaded
 * value is stored), `pass` (receives the flags `stale` and `missing`).
 */
export async function readCached(key, loader, { allowStale = false, force = false, keep, pass } = {}) {
  const k = storedKey(key);
  const entry = entries.get(k);
  if (entry && !force) {
    const fresh = entry.version === generation && Date.now() - entry.at < READ_CACHE_LIFETIME_MS;
    if (fresh || allowStale) {
      if (!fresh && pass) pass.stale = true;
      return copyOf(entry.value);
    }
  }
  if (pass) pass.missing = true;
  let load = loads.get(k);
  if (!load || load.version !== generation) {
    const version = generation;
    const at = Date.now();
    const promise = (async () => {
      const value = await loader();
      const stored = entries.get(k);
      if ((!keep || keep(value)) && !(stored && stored.version > version)) entries.set(k, { value: copyOf(value), version, at });
      return value;
    })();
    const current = { version, promise };
    load = current;
    loads.set(k, current);
    promise.then(
      () => loads.get(k) === current && loads.delete(k),
      () => loads.get(k) === current && loads.delete(k),
    );
  }
  return copyOf(await load.promise);
}

const apiKey = (args) => `api:${JSON.stringify(args ?? {})}`;

/** An action's answer through the cache; only answers with ok true are kept. */
export function cachedApiGet(reader, args = {}, { allowStale, force, keep, pass } = {}) {
  const keeps = (value) => value?.ok === true && (!keep || keep(value));
  return readCached(apiKey(args), () => reader('api.php', args), { allowStale, force, keep: keeps, pass });
}

export function isApiGetCached(args = {}) {
  return entries.has(storedKey(apiKey(args)));
}
