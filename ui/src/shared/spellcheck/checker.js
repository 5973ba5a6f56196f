// The page's side of the checker: the verdict cache and the apostrophe rule over a host that
// runs Hunspell (the spell-check worker in the page, the same thread under Node).
import { elidedTail } from './words.js';

/**
 * A host over a Worker: request(message, transfer) → the worker's answer (the buffers of
 * `transfer` move to the worker without a copy); close() ends it.
 */
export function workerHost(worker) {
  const pending = new Map();
  let next = 0;
  let broken = null;
  const failAll = (err) => {
    for (const { reject } of pending.values()) reject(err);
    pending.clear();
  };
  worker.addEventListener('message', ({ data }) => {
    const waiting = pending.get(data?.id);
    if (!waiting) return;
    pending.delete(data.id);
    if (data.ok) waiting.resolve(data.value);
    else waiting.reject(new Error(data.error));
  });
  worker.addEventListener('error', (event) => {
    event.preventDefault?.();
    broken = new Error(`correcteur interrompu : ${event.message || 'erreur du processus de fond'}`);
    failAll(broken);
  });
  return {
    request(message, transfer = []) {
      if (broken) return Promise.reject(broken);
      const id = ++next;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        worker.postMessage({ id, ...message }, transfer);
      });
    },
    close() {
      worker.terminate();
      failAll(new Error('correcteur fermé'));
    },
  };
}

/** A host running the service in this thread. */
export function localHost(handle) {
  return { request: async (message) => handle(message), close() {} };
}

/**
 * The checker of a loaded host: `verdicts(words)` fills the cache for the words not known yet
 * and answers word → correct; `isCorrect(word)` reads the cache; `suggest`, `add`.
 */
export function createChecker(host) {
  const cache = new Map();
  const raw = new Map();

  async function ask(words) {
    const unknown = [...new Set(words)].filter((w) => !raw.has(w));
    if (!unknown.length) return;
    const answers = await host.request({ op: 'check', words: unknown });
    unknown.forEach((word, i) => raw.set(word, answers[i] === true));
  }

  return {
    host,
    async verdicts(words) {
      const list = [...new Set(words)];
      await ask(list.filter((w) => !cache.has(w)));
      const tails = list.filter((w) => !cache.has(w) && !raw.get(w)).map(elidedTail).filter(Boolean);
      await ask(tails);
      for (const word of list) {
        if (cache.has(word)) continue;
        const tail = raw.get(word) ? null : elidedTail(word);
        cache.set(word, raw.get(word) || (tail !== null && raw.get(tail) === true));
      }
      return new Map(list.map((w) => [w, cache.get(w)]));
    },
    isCorrect: (word) => cache.get(word),
    suggest: (word) => host.request({ op: 'suggest', word }),
    async add(words) {
      try {
        return await host.request({ op: 'add', words });
      } finally {
        this.dropCache();
      }
    },
    dropCache() {
      cache.clear();
      raw.clear();
    },
  };
}
