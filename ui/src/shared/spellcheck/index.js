// Spell-check of the rich-text editors: the preference of this computer, the one checker of
// the page (loaded on first use, shared by every editor), the verdict and suggestion rules,
// and the personal dictionary kept in the school database.
import { apiGet, apiPost } from '../../core/api/index.js';
import { log } from '../../core/log/index.js';
import { relayFetch } from '../../core/relayFetch.js';
import { createChecker, localHost, workerHost } from './checker.js';
import { elidedTail, isCheckableWord, wordsOf } from './words.js';

export { elidedTail, isCheckableWord, wordsOf };

export const SPELLCHECK_PREFERENCE_KEY = 'vantrel.spellcheck.enabled';
export const DICTIONARY_PATHS = Object.freeze({ aff: '/assets/dict/fr.aff', dic: '/assets/dict/fr.dic' });
export const SUGGESTION_LIMIT = 7;
const LOAD_SCOPE = 'spellcheck.load';
const PAGE_SCHEMES = new Set(['http:', 'https:', 'vantrel:']);

function pageWorkerHost() {
  return workerHost(new Worker(new URL('./spellWorker.js', import.meta.url), { type: 'module' }));
}

const defaults = () => ({
  fetch: (path) => relayFetch(path),
  createHost: pageWorkerHost,
  storage: () => globalThis.localStorage,
  pageScheme: () => globalThis.location?.protocol,
  canFetch: () => typeof globalThis.fetch === 'function',
  apiGet,
  apiPost,
  log,
});

let deps = defaults();
let page = { checker: null, loading: null };
const dictionaryListeners = new Set();

/**
 * Replaces how the dictionary is fetched and where Hunspell runs (tests under Node give a
 * local host); `reset` also forgets the page's checker.
 */
export function configureSpellcheck(overrides = {}, { reset = false } = {}) {
  deps = { ...deps, ...overrides };
  if (reset) resetSpellcheck();
}

export function resetSpellcheck() {
  page.checker?.host.close();
  page = { checker: null, loading: null };
}

export function restoreSpellcheckDefaults() {
  resetSpellcheck();
  deps = defaults();
}

/** In-thread host for Node and the benchmarks. */
export { localHost };

// ---- the preference -----------------------------------------------------------------------

/** "0" stored means off; anything else, nothing stored or no readable storage means on. */
export function spellcheckPreferred() {
  try {
    return deps.storage()?.getItem(SPELLCHECK_PREFERENCE_KEY) !== '0';
  } catch {
    return true;
  }
}

export function storeSpellcheckPreference(flag) {
  try {
    deps.storage()?.setItem(SPELLCHECK_PREFERENCE_KEY, flag ? '1' : '0');
  } catch {
    // a storage that refuses keeps the former preference
  }
}

// ---- the checker --------------------------------------------------------------------------

async function personalWords() {
  try {
    const answer = await deps.apiGet('api.php', { action: 'spell_dict_list' });
    return answer?.ok && Array.isArray(answer.words) ? answer.words.filter((w) => typeof w === 'string' && w) : [];
  } catch {
    return [];
  }
}

async function loadOnce() {
  const [aff, dic] = await Promise.all([deps.fetch(DICTIONARY_PATHS.aff), deps.fetch(DICTIONARY_PATHS.dic)]);
  if (!aff?.ok || !dic?.ok) throw new Error(`HTTP aff=${aff?.status} dic=${dic?.status}`);
  // The UTF-8 texts go to the worker as they came, moved rather than copied: decoding and
  // copying 1.4 MB would hold up the page.
  const [affBytes, dicBytes] = await Promise.all([aff.arrayBuffer(), dic.arrayBuffer()]);
  const host = deps.createHost();
  try {
    await host.request({ op: 'load', aff: affBytes, dic: dicBytes }, [affBytes, dicBytes]);
    const words = await personalWords();
    // Words Hunspell refuses are left out of the checker; they stay in the table.
    if (words.length) await host.request({ op: 'add', words }).catch(() => 0);
  } catch (err) {
    host.close();
    throw err;
  }
  return createChecker(host);
}

/** The page's checker, loaded on the first call; null where it cannot load (logged once per try). */
export function loadSpellChecker() {
  if (page.checker) return Promise.resolve(page.checker);
  if (!PAGE_SCHEMES.has(deps.pageScheme()) || !deps.canFetch()) return Promise.resolve(null);
  if (!page.loading) {
    const current = page;
    current.loading = loadOnce().then(
      (checker) => {
        if (page !== current) {
          checker.host.close();
          return null;
        }
        current.checker = checker;
        return checker;
      },
      (err) => {
        deps.log.info(LOAD_SCOPE, 'dictionnaire indisponible', { erreur: String(err?.message ?? err) });
        if (page === current) current.loading = null;
        return null;
      },
    );
  }
  return page.loading;
}

/** The checker already loaded, or null; never starts a load. */
export function loadedSpellChecker() {
  return page.checker;
}

/**
 * Whether each word is correct: the whole word, else the part after its last apostrophe
 * (an elided article before a correct noun). With no checker every word is correct.
 */
export async function spellVerdicts(checker, words) {
  if (!checker) return new Map(words.map((w) => [w, true]));
  return checker.verdicts(words);
}

/** The checker's suggestions, else those of the part after the last apostrophe; at most `limit`. */
export async function spellSuggestions(checker, word, limit = SUGGESTION_LIMIT) {
  if (!checker) return [];
  try {
    let list = await checker.suggest(word);
    const tail = elidedTail(word);
    if (!list?.length && tail) list = await checker.suggest(tail);
    return Array.isArray(list) ? list.slice(0, limit) : [];
  } catch {
    return [];
  }
}

// ---- the personal dictionary ----------------------------------------------------------------

/** Called with the word after each addition: the open editors check again. */
export function onPersonalDictionaryChange(fn) {
  dictionaryListeners.add(fn);
  return () => dictionaryListeners.delete(fn);
}

/** Adds the word to the live checker and to the school's personal dictionary; true once stored. */
export async function addToUserDictionary(word) {
  const text = String(word ?? '').trim();
  if (!text) return false;
  if (page.checker) await page.checker.add([text]).catch(() => 0);
  let stored = false;
  try {
    const answer = await deps.apiPost('api.php', { action: 'spell_dict_add', word: text });
    stored = answer?.ok === true;
  } catch {
    stored = false;
  }
  for (const fn of [...dictionaryListeners]) {
    try {
      fn(text);
    } catch (err) {
      deps.log.warn('spellcheck.dictionary', 'rafraîchissement d’un éditeur impossible', { erreur: String(err?.message ?? err) });
    }
  }
  return stored;
}
