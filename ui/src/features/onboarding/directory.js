// The school directory of the product's web service, fetched by the web view itself: the
// search by a name slug (debounced, cached per slug, one request at a time) and the record
// of a school by its UAI. Answers are mapped to {uai, name, city, postalCode, address, phone,
// email, circoName, circoCode, circoEmail, circoTel}.
import { callProductService } from '../../core/productService.js';

export const DIRECTORY_TIMEOUT_MS = 8000;
export const SEARCH_DELAY_MS = 100;
export const SEARCH_CACHE_MS = 5 * 60 * 1000;
export const SEARCH_CACHE_SLUGS = 32;
export const SEARCH_MIN_CHARS = 3;
export const SEARCH_MAX_CHARS = 80;
const FAILED = Object.freeze({ ok: false, code: '' });

const fold = (text) => String(text ?? '').normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();

/** The slug of a query: no diacritics, lower case, other runs to "-", cut to 80 on a whole word. */
export function searchSlug(query) {
  let slug = fold(query).replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  if (slug.length > SEARCH_MAX_CHARS) {
    const cut = slug.slice(0, SEARCH_MAX_CHARS);
    const whole = slug.charAt(SEARCH_MAX_CHARS) === '-';
    slug = (whole ? cut : cut.replace(/-?[^-]*$/, '')).replace(/-+$/, '');
  }
  return slug;
}

const text = (v) => (v === null || v === undefined ? '' : String(v).trim());

export function mapDirectoryRecord(r = {}, uai = r.uai) {
  return {
    uai: text(uai).toUpperCase(), name: text(r.nom), city: text(r.commune), postalCode: text(r.code_postal),
    address: text(r.adresse), phone: text(r.telephone), email: text(r.mail), circoName: text(r.circonscription),
    circoCode: text(r.code_circonscription), circoEmail: text(r.circo_mail), circoTel: text(r.circo_tel),
  };
}

/** The results whose folded fields contain every word of 3 letters or more (or of digits). */
export function narrowResults(results, query) {
  const words = fold(query).split(/[^a-z0-9]+/).filter((w) => w.length >= 3 || /^\d+$/.test(w));
  if (!words.length) return [...results];
  return results.filter((r) => {
    const hay = fold([r.name, r.city, r.postalCode, r.address, r.uai].join(' '));
    return words.every((w) => hay.includes(w));
  });
}

/** The record of a school: {ok true, record, source, snapshotDate} or {ok false, code}. */
export async function lookupSchoolRecord(uai, { signal } = {}) {
  const answer = await callProductService('schoolRecord', {
    params: { id: uai }, timeoutMs: DIRECTORY_TIMEOUT_MS, signal, failure: FAILED, keepRefusal: true,
  });
  if (answer?.ok !== true) return { ok: false, code: text(answer?.code) };
  return { ok: true, record: mapDirectoryRecord(answer, uai), source: answer.source === 'cache' ? 'cache' : 'live', snapshotDate: text(answer.snapshot_date) };
}

/**
 * The search: `run(query, onAnswer)` answers at once what is known
 * ({status "idle"|"cached"|"pending", results?, slug}) and later calls onAnswer with
 * {status "done"|"empty"|"failed"|"plain", results, total, truncated} for the latest query only.
 */
export function createDirectorySearch({ now = () => Date.now(), onRequest } = {}) {
  const cache = new Map();
  let timer = null;
  let controller = null;
  let generation = 0;

  const cancel = () => {
    generation += 1;
    clearTimeout(timer);
    timer = null;
    controller?.abort();
    controller = null;
  };

  const remember = (slug, answer) => {
    cache.delete(slug);
    cache.set(slug, { at: now(), answer });
    while (cache.size > SEARCH_CACHE_SLUGS) cache.delete(cache.keys().next().value);
  };
  const cached = (slug) => {
    const hit = cache.get(slug);
    if (!hit) return null;
    if (now() - hit.at > SEARCH_CACHE_MS) {
      cache.delete(slug);
      return null;
    }
    return hit.answer;
  };

  async function request(slug, mine) {
    controller = new AbortController();
    const { signal } = controller;
    onRequest?.(slug);
    const answer = await callProductService('schoolSearch', {
      params: { slug }, timeoutMs: DIRECTORY_TIMEOUT_MS, signal, failure: FAILED, keepRefusal: true,
    });
    if (mine !== generation) return null;
    controller = null;
    if (answer?.ok !== true) {
      return { status: answer?.code === 'recherche_invalide' ? 'plain' : 'failed', results: [], total: 0, truncated: false };
    }
    const results = (Array.isArray(answer.resultats) ? answer.resultats : []).map((r) => mapDirectoryRecord(r));
    const out = {
      status: results.length ? 'done' : 'empty', results, total: Number(answer.total) || results.length,
      truncated: answer.tronque === true,
    };
    remember(slug, out);
    return out;
  }

  function run(query, onAnswer) {
    cancel();
    const slug = searchSlug(query);
    if (slug.length < SEARCH_MIN_CHARS) return { status: 'idle', slug, results: [] };
    const hit = cached(slug);
    if (hit) return { ...hit, status: 'cached', slug };
    const mine = generation;
    timer = setTimeout(() => {
      timer = null;
      request(slug, mine).then((answer) => { if (answer) onAnswer?.(answer); }, () => {
        if (mine === generation) onAnswer?.({ status: 'failed', results: [], total: 0, truncated: false });
      });
    }, SEARCH_DELAY_MS);
    return { status: 'pending', slug };
  }

  return { run, cancel, cachedSlugs: () => [...cache.keys()] };
}
