// The product's web service: the one module that knows its origin (a build setting) and its
// paths. A call answers the decoded answer, or the caller's failure value when anything goes
// wrong (no origin, time-out, refusal, a status other than 2xx, an answer that is not JSON,
// `ok` false where the answer carries `ok`): it never throws, so a screen never breaks on
// the service. POST bodies are JSON text sent as "text/plain;charset=UTF-8". Every request
// goes through relayFetch, except the school directory, which the web view fetches itself.
import { relayFetch } from './relayFetch.js';

/* global __VANTREL_WEB_SERVICE_ORIGIN__ */
const BUILT_ORIGIN = typeof __VANTREL_WEB_SERVICE_ORIGIN__ === 'string' ? __VANTREL_WEB_SERVICE_ORIGIN__ : '';
const DEFAULT_TIMEOUT_MS = 10000;
export const POST_CONTENT_TYPE = 'text/plain;charset=UTF-8';

/** A path segment taken as data: "/" and "." are encoded too, so "../x" stays one segment. */
export function pathSegment(value) {
  return encodeURIComponent(String(value ?? '')).replace(/\./g, '%2E');
}

// How each call is made: its path, method, transport and what its answer is read as
// ("json": the decoded body; "ok": the decoded body, which must carry ok true; "status":
// nothing but a 2xx status).
export const PRODUCT_ENDPOINTS = Object.freeze({
  announcement: { path: () => '/announcements/current.json', method: 'GET', answer: 'json' },
  deptFormNotifications: { path: () => '/admin/dept-form-notifications.php', method: 'POST', answer: 'json' },
  schoolRecord: { path: ({ id }) => `/annuaire/${pathSegment(id)}.json`, method: 'GET', answer: 'ok', direct: true },
  schoolSearch: { path: ({ slug }) => `/annuaire/recherche/${pathSegment(slug)}.json`, method: 'GET', answer: 'ok', direct: true },
  weather: { path: () => '/admin/meteo.php', method: 'POST', answer: 'ok' },
  blog: { path: () => '/blog/latest.json', method: 'GET', answer: 'json' },
  supportSubmit: { path: () => '/admin/support-submit.php', method: 'POST', answer: 'json' },
  trackPresence: { path: () => '/admin/track-presence.php', method: 'POST', answer: 'status' },
  trackEvent: { path: () => '/admin/track-event.php', method: 'POST', answer: 'status' },
  trackUsage: { path: () => '/admin/track-usage.php', method: 'POST', answer: 'status' },
  trackIncident: { path: () => '/admin/track-incident.php', method: 'POST', answer: 'status' },
  // Pages opened in the system browser, never fetched.
  trackDownload: { path: ({ os }) => `/admin/track-download.php?os=${encodeURIComponent(os ?? '')}&src=app-updater`, method: 'GET', answer: 'status' },
  downloadPage: { path: () => '/#telecharger', method: 'GET', answer: 'status' },
});

const defaults = () => ({
  origin: BUILT_ORIGIN,
  relayFetch: (input, init) => relayFetch(input, init),
  fetch: (input, init) => globalThis.fetch(input, init),
});
let deps = defaults();

/** Replaces the origin and the two transports (tests); no argument restores them. */
export function configureProductService(overrides) {
  deps = overrides ? { ...deps, ...overrides } : defaults();
}

/** The full address of a call, or null without an origin. */
export function productServiceUrl(name, params = {}) {
  const endpoint = PRODUCT_ENDPOINTS[name];
  if (!endpoint) throw new TypeError(`Appel inconnu du service : ${name}`);
  const origin = String(deps.origin ?? '').replace(/\/+$/, '');
  return origin ? origin + endpoint.path(params) : null;
}

/** The service's origin without a trailing "/", or "" when the build has none. */
export function productServiceOrigin() {
  return String(deps.origin ?? '').replace(/\/+$/, '');
}

/**
 * The raw response of one call through its transport, for callers that read the status and
 * the refusal body themselves; rejects as the transport does (no origin: "service web absent").
 */
export async function requestProductService(name, { params, body, signal } = {}) {
  const url = productServiceUrl(name, params);
  if (!url) throw new Error('service web absent');
  const endpoint = PRODUCT_ENDPOINTS[name];
  return (endpoint.direct ? deps.fetch : deps.relayFetch)(url, requestInit(endpoint, body, signal));
}

function requestInit(endpoint, body, signal) {
  const init = { method: endpoint.method, cache: 'no-store', signal };
  if (endpoint.method === 'POST') {
    init.headers = { 'Content-Type': POST_CONTENT_TYPE };
    init.body = JSON.stringify(body ?? {});
  }
  return init;
}

function withTimeout(ms, outer) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  const forward = () => controller.abort();
  outer?.addEventListener?.('abort', forward);
  if (outer?.aborted) controller.abort();
  return {
    signal: controller.signal,
    done: () => {
      clearTimeout(timer);
      outer?.removeEventListener?.('abort', forward);
    },
  };
}

// Resolves with the work, or with `fallback` once the signal aborts (a body still being read
// when the time is up counts as a time-out too).
function raceAbort(work, signal, fallback) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve(fallback);
    const onAbort = () => resolve(fallback);
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(resolve, () => resolve(fallback)).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

/**
 * One call of the service. Options: `params` for the path ({id} or {slug}), `body` for a
 * POST, `timeoutMs` (10 s when absent), `signal`, `failure` (answered on any failure; null
 * when absent), `keepRefusal` (a JSON answer carrying `ok` false is answered as it is, whatever
 * its status, so that the caller reads its `code`). Answers the decoded answer ("status"
 * calls: {ok: true, status}).
 */
export async function callProductService(name, { params, body, timeoutMs = DEFAULT_TIMEOUT_MS, signal, failure = null, keepRefusal = false } = {}) {
  let url;
  try {
    url = productServiceUrl(name, params);
  } catch {
    return failure;
  }
  if (!url) return failure;
  const endpoint = PRODUCT_ENDPOINTS[name];
  const clock = withTimeout(timeoutMs, signal);
  const init = requestInit(endpoint, body, clock.signal);
  const work = (async () => {
    const send = endpoint.direct ? deps.fetch : deps.relayFetch;
    const response = await send(url, init);
    if (!response) return failure;
    const success = response.status >= 200 && response.status <= 299;
    if (!success && !keepRefusal) return failure;
    if (endpoint.answer === 'status') return success ? { ok: true, status: response.status } : failure;
    const text = await response.text();
    let data;
    try {
      data = JSON.parse(text);
    } catch {
      return failure;
    }
    if (keepRefusal && data && typeof data === 'object' && data.ok === false) return data;
    if (!success) return failure;
    if (endpoint.answer === 'ok' && data?.ok !== true) return failure;
    return data;
  })();
  try {
    return await raceAbort(work, clock.signal, failure);
  } finally {
    clock.done();
  }
}
