// The one door of the interface's requests to its remote services. `relayFetch` has the shape
// of fetch (input, options) plus a progress observer and operation options; request by request
// it lets the web view's fetch or the native relay carry the exchange, falls back from one to
// the other when the first proves that nothing was sent or nothing could be reached, and stamps
// every response and error with its operation record (property `operation`). Only https URLs on
// the update server and the product site can go through the native relay.
//
// The native relay is called through invokeCommand directly, never through the guarded
// wrappers: no view or demonstration-school rule may refuse it.
import { invokeCommand, isCommandMissing } from './commands.js';
import { log } from './log/index.js';
import { listen, nativeAvailable } from './native/index.js';
import { settleOperation } from './operations/index.js';
import { base64ToBytes, bytesToBase64 } from '../shared/format/base64.js';

export { arrayBufferToBase64, base64ToBytes, bytesToBase64, imageDataUrl } from '../shared/format/base64.js';

const SCOPE = 'net.relais';
const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);
const NULL_BODY_STATUSES = new Set([204, 205, 304]);
const PLACEHOLDER_BASE = 'https://page-sans-adresse.invalid/';
const MAX_UNRESERVED = 32;
const MAX_PROGRESS = 16;
const ID = /^[0-9a-f]{64}$/;
const RELAY_LINE = /^VANTREL_HTTP_ERROR\|(request|body)\|(timeout|redirect|connect|body|transport)\|(0|[1-5]\d\d)\|(\d{1,8})\|(\d{1,4}\.\d{1,4}\.\d{1,4})$/;
const UNSUPPORTED_BODY = 'corps non relayable';
const SWITCH_TEXT = 'le navigateur ne passe pas, l\u2019application passe par le moteur';

// The two hosts, from the origins the bundle was built with.
function hostOf(origin) {
  try {
    return new URL(origin).hostname;
  } catch {
    return '';
  }
}
/* global __VANTREL_UPDATE_ORIGIN__, __VANTREL_WEB_SERVICE_ORIGIN__ */
const BUILT_ORIGINS = {
  update: typeof __VANTREL_UPDATE_ORIGIN__ === 'string' ? __VANTREL_UPDATE_ORIGIN__ : '',
  product: typeof __VANTREL_WEB_SERVICE_ORIGIN__ === 'string' ? __VANTREL_WEB_SERVICE_ORIGIN__ : '',
};

const defaults = () => ({
  invoke: invokeCommand,
  listen,
  fetch: (input, init) => globalThis.fetch(input, init),
  inDesktopShell: nativeAvailable,
  pageAddress: () => globalThis.location?.href,
  log,
  // The usage recorder of the settings area; until it is installed nothing is recorded.
  trackAppEvent: async () => {},
  hosts: [hostOf(BUILT_ORIGINS.update), hostOf(BUILT_ORIGINS.product)].filter(Boolean),
  productHost: hostOf(BUILT_ORIGINS.product),
});

let deps = defaults();
let page = freshPage();

function freshPage() {
  return {
    nativeFirst: false,
    nativeDisabled: false,
    switchReported: false,
    failureReported: false,
    unreservedInFlight: 0,
    observers: new Map(),
    subscription: null,
    counter: 0,
  };
}

// Replaces the bridge, the web view's fetch, the logger, the usage recorder, the allowed hosts
// (tests, and the settings area for `trackAppEvent`). `reset` also forgets the page state.
export function configureRelayFetch(overrides = {}, { reset = false } = {}) {
  deps = { ...deps, ...overrides };
  if (reset) page = freshPage();
}

export function resetRelayFetch() {
  deps = defaults();
  page = freshPage();
}

// ---- operation records -------------------------------------------------------------------

function freshId() {
  if (typeof globalThis.crypto?.randomUUID === 'function') return globalThis.crypto.randomUUID();
  page.counter += 1;
  return `http-${Date.now()}-${page.counter}`;
}

function baseAddress() {
  const address = deps.pageAddress();
  return typeof address === 'string' && address ? address : PLACEHOLDER_BASE;
}

function parse(text) {
  try {
    return new URL(text, baseAddress());
  } catch {
    return null;
  }
}

function buildRecord(urlText, { schoolId = null, accountId = null } = {}) {
  const parsed = parse(urlText);
  const id = freshId();
  return {
    context: {
      intentId: id,
      schoolId: schoolId ?? null,
      accountId: accountId ?? null,
      objectId: parsed ? parsed.pathname : 'http',
      generation: id,
      ownerId: id,
      step: 'http.exchange',
      targetId: parsed ? parsed.origin + parsed.pathname : null,
    },
    execution: 'running',
    effect: 'unknown',
  };
}

const evidence = (record, execution, proof) => ({ context: record.context, execution, proof });
const settle = (record, execution, proof) => settleOperation(record, evidence(record, execution, proof));

function renew(record) {
  const id = freshId();
  record.context = { ...record.context, generation: id, ownerId: id };
}

function attach(target, operation) {
  Object.defineProperty(target, 'operation', { value: operation, enumerable: false, configurable: true, writable: true });
  return target;
}

function asError(failure) {
  if (failure instanceof Error || (failure && typeof failure === 'object' && typeof failure.name === 'string')) return failure;
  return new Error(typeof failure === 'string' ? failure : String(failure));
}

const isAbort = (err) => err?.name === 'AbortError';

function stampResponse(response, record) {
  return attach(response, settle(record, 'completed', { kind: 'unknown' }));
}

function stampError(failure, record) {
  const err = asError(failure);
  const execution = isAbort(err) ? 'stop_requested' : 'completed';
  const settled = settle(record, execution, { kind: 'unknown' })
    ?? { context: { ...record.context }, execution, effect: 'unknown', canRetry: false };
  return attach(err, settled);
}

function abortError() {
  return new DOMException('The operation was aborted.', 'AbortError');
}

// `promise`, or the abort error as soon as `signal` aborts.
function underSignal(promise, signal) {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(abortError());
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(abortError());
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(
      (value) => { signal.removeEventListener('abort', onAbort); resolve(value); },
      (err) => { signal.removeEventListener('abort', onAbort); reject(err); },
    );
  });
}

// ---- the request, copied so that it can be sent again ---------------------------------------

function isRequestObject(input) {
  return typeof Request === 'function' && input instanceof Request;
}

function copyHeaders(headers) {
  if (headers === undefined || headers === null) return undefined;
  let copy;
  if (typeof Headers === 'function' && headers instanceof Headers) copy = headers;
  else if (Array.isArray(headers)) copy = headers.map((pair) => Array.from(pair, (part) => String(part)));
  else copy = Object.fromEntries(Object.entries(headers).map(([name, value]) => [name, String(value)]));
  return new Headers(copy);  // an invalid header throws here
}

function copyBody(body) {
  if (body instanceof URLSearchParams) return new URLSearchParams(body);
  if (body instanceof ArrayBuffer) return body.slice(0);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength));
  return body;
}

function copyRequest(input, options) {
  const init = { ...options };
  if ('headers' in init) init.headers = copyHeaders(init.headers);
  if ('body' in init) init.body = copyBody(init.body);
  const copiedInput = input instanceof URL ? new URL(input.href) : input;
  return { input: copiedInput, init };
}

// A fresh copy for one attempt (byte buffers are not shared between attempts).
function attemptInit(init) {
  const out = { ...init };
  if ('body' in out) out.body = copyBody(out.body);
  if (out.headers instanceof Headers) out.headers = new Headers(out.headers);
  return out;
}

function urlTextOf(input) {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  if (isRequestObject(input)) return input.url;
  return String(input);
}

// ---- eligibility -------------------------------------------------------------------------

function relayableUrl(input) {
  if (typeof input !== 'string' && !(input instanceof URL)) return null;
  const url = parse(urlTextOf(input));
  if (!url || url.protocol !== 'https:' || !deps.hosts.includes(url.hostname)) return null;
  return url;
}

function pageOrigin() {
  const parsed = parse(baseAddress());
  return parsed ? parsed.origin : null;
}

function relayableBody(body) {
  return typeof body === 'string' || body instanceof URLSearchParams || body instanceof ArrayBuffer
    || ArrayBuffer.isView(body) || (typeof Blob === 'function' && body instanceof Blob);
}

function eligible(url, method, init) {
  if (!url || page.nativeDisabled) return false;
  if (method !== 'GET' && method !== 'POST') return false;
  const crossOrigin = url.origin !== pageOrigin();
  const { credentials } = init;
  if ((credentials === undefined || credentials === 'same-origin') && !crossOrigin) return false;
  const body = init.body;
  const hasBody = body !== undefined && body !== null;
  if (method === 'GET' && hasBody) return false;
  if (hasBody && !relayableBody(body)) return false;
  for (const [name, value] of Object.entries(init)) {
    if (value === undefined) continue;
    if (['method', 'headers', 'body', 'signal'].includes(name)) continue;
    if (name === 'credentials' && (value === 'omit' || (value === 'same-origin' && crossOrigin))) continue;
    if (name === 'cache' && (value === 'default' || value === 'no-store')) continue;
    if (name === 'mode' && value === 'cors') continue;
    return false;
  }
  return true;
}

// ---- reports -----------------------------------------------------------------------------

function report(observer, transport, phase, status) {
  if (typeof observer !== 'function') return;
  try {
    observer({ transport, phase, status });
  } catch {
    // the observer's failures are its own
  }
}

function errorText(err) {
  if (typeof err === 'string') return err;
  return typeof err?.message === 'string' ? err.message : String(err);
}

export function errorFamily(err) {
  const text = errorText(err).toLowerCase();
  if (text.includes('failed to fetch')) return 'failed-to-fetch';
  if (text.includes('load failed')) return 'load-failed';
  if (text.includes('networkerror')) return 'network-error';
  if (text.includes('content security policy') || text.includes('refused to connect')) return 'csp';
  return 'autre';
}

// The fields of a relay error line, or nothing when the text is not one.
export function relayLineFields(text) {
  const m = typeof text === 'string' ? RELAY_LINE.exec(text) : null;
  if (!m) return null;
  return {
    relay_phase: m[1], relay_cause: m[2], relay_status: Number(m[3]), relay_elapsed_ms: Number(m[4]),
    engine_version: m[5],
  };
}

function proxyText(proxy) {
  if (!proxy || typeof proxy.host !== 'string') return null;
  return proxy.port === null || proxy.port === undefined ? proxy.host : `${proxy.host}:${proxy.port}`;
}

// The few lines of the network diagnostic that the switch report keeps.
export function diagnosticSummary(diag) {
  const out = {};
  const windows = diag?.proxyRegistreWindows;
  if (!windows) {
    out.verdict = 'proxy-systeme-non-observe';
  } else if (windows.proxyEnable === true && proxyText(windows.proxyServer)) {
    out.verdict = 'proxy-systeme-actif';
    out.proxySysteme = proxyText(windows.proxyServer);
  } else if (windows.autoConfigUrl) {
    out.verdict = 'proxy-systeme-pac';
  } else if (windows.autoDetection === true) {
    out.verdict = 'proxy-systeme-wpad';
  } else {
    out.verdict = 'aucun-proxy-manuel';
    if (proxyText(windows.proxyServer)) out.proxyDesactive = proxyText(windows.proxyServer);
  }
  const env = diag?.proxyEnv && typeof diag.proxyEnv === 'object' ? diag.proxyEnv : {};
  const carrying = Object.keys(env).filter((name) => typeof env[name]?.host === 'string');
  out.varsProxy = carrying.length ? carrying.join(',') : 'aucune';
  const control = diag?.appelControle;
  out.controle = control?.succes === true
    ? `HTTP ${control.statutHttp} en ${control.dureeMs} ms`
    : `echec: ${String(control?.erreur ?? '').slice(0, 30)}`;
  return out;
}

function nativeFailureReport(err) {
  if (page.failureReported) return;
  page.failureReported = true;
  const text = errorText(err);
  const extra = { erreur: text, ...(relayLineFields(text) ?? {}) };
  if (isMissingRelayCommand(err)) {
    deps.log.info(SCOPE, 'le moteur de ce poste est plus ancien que l\u2019interface : pas de repli possible', extra);
  } else {
    deps.log.warn(SCOPE, `le moteur non plus ne joint pas ${deps.productHost}`, extra);
  }
}

function switchReport(webErr, durationMs, url) {
  if (page.switchReported) return;
  page.switchReported = true;
  const family = errorFamily(webErr);
  try {
    deps.log.warn(SCOPE, SWITCH_TEXT, {
      erreur: errorText(webErr), famille: family, dureeMs: durationMs, cible: `${url.host}${url.pathname}`,
    });
    (async () => {
      let diag;
      try {
        diag = await deps.invoke('vantrel_diagnostic_reseau', {});
      } catch (err) {
        deps.log.info(SCOPE, 'diagnostic du poste indisponible', { erreur: errorText(err) });
        return;
      }
      deps.log.warn(SCOPE, 'diagnostic du poste après bascule', { resume: diagnosticSummary(diag), diagnostic: diag });
      if (diag?.systeme?.os === 'windows' && diag?.appelControle?.succes === true) {
        try {
          await deps.invoke('webview_proxy_bypass_marquer', {});
        } catch (err) {
          deps.log.info(SCOPE, 'témoin de bascule webview non écrit', { erreur: errorText(err) });
        }
      }
    })().catch((err) => deps.log.warn(SCOPE, 'signalement de la bascule impossible', { erreur: errorText(err) }));
    Promise.resolve(deps.trackAppEvent('net_relais_actif', family))
      .catch((err) => deps.log.warn(SCOPE, 'signalement de la bascule impossible', { erreur: errorText(err) }));
  } catch (err) {
    deps.log.warn(SCOPE, 'signalement de la bascule impossible', { erreur: errorText(err) });
  }
}

// ---- the native relay --------------------------------------------------------------------

class MissingCommandError extends Error {
  constructor(text, command) {
    super(text);
    this.name = 'MissingCommandError';
    this.command = command;
  }
}

const missingOf = (err, command) => (isCommandMissing(err, command) ? new MissingCommandError(errorText(err), command) : null);
const isMissingRelayCommand = (err) => err instanceof MissingCommandError;

function subscribeProgress() {
  if (page.subscription) return;
  page.subscription = Promise.resolve()
    .then(() => deps.listen('vantrel-http-progress', (event) => {
      const payload = event?.payload;
      const observer = payload && page.observers.get(payload.id);
      if (!observer) return;
      if (payload.phase === 'request' && payload.status === 0) report(observer, 'native', 'request', 0);
      else if (payload.phase === 'body' && Number.isInteger(payload.status) && payload.status >= 100 && payload.status <= 599) {
        report(observer, 'native', 'body', payload.status);
      }
    }))
    .catch(() => {});
}

async function encodeBody(body) {
  if (body === undefined || body === null) return { bodyBase64: undefined };
  if (typeof body === 'string') return { bodyBase64: bytesToBase64(new TextEncoder().encode(body)), kind: 'text' };
  if (body instanceof URLSearchParams) {
    return { bodyBase64: bytesToBase64(new TextEncoder().encode(body.toString())), kind: 'form' };
  }
  if (body instanceof ArrayBuffer) return { bodyBase64: bytesToBase64(new Uint8Array(body)), kind: 'bytes' };
  if (ArrayBuffer.isView(body)) {
    return { bodyBase64: bytesToBase64(new Uint8Array(body.buffer, body.byteOffset, body.byteLength)), kind: 'bytes' };
  }
  if (typeof Blob === 'function' && body instanceof Blob) {
    return { bodyBase64: bytesToBase64(new Uint8Array(await body.arrayBuffer())), kind: 'blob', type: body.type };
  }
  throw new Error(UNSUPPORTED_BODY);
}

const isUnsupportedBody = (err) => errorText(err) === UNSUPPORTED_BODY;

async function nativeAttempt({ url, method, init, record, observer, prepareAck }) {
  const { signal } = init;
  if (signal?.aborted) throw abortError();
  const body = await underSignal(encodeBody(init.body), signal);

  let id = null;
  let cancelled = false;
  const cancelOnce = () => {
    if (cancelled || !id) return;
    cancelled = true;
    Promise.resolve().then(() => deps.invoke('vantrel_http_cancel', { operationId: id })).catch(() => {});
  };
  const reserving = Promise.resolve().then(() => deps.invoke('vantrel_http_reserve', {}));
  const valid = (answer) => answer && answer.protocol === 1 && typeof answer.id === 'string' && ID.test(answer.id);
  let unreserved = false;
  try {
    const answer = await underSignal(reserving, signal);
    if (!valid(answer)) throw new Error('VANTREL_HTTP_RESERVATION_INVALID');
    id = answer.id;
  } catch (err) {
    if (isAbort(err)) {
      // The id is cancelled as soon as it arrives.
      reserving.then((late) => { if (valid(late)) { id = late.id; cancelOnce(); } }, () => {});
      throw err;
    }
    const missing = missingOf(err, 'vantrel_http_reserve');
    if (!missing) throw asError(err);
    if (method !== 'GET') throw missing;
    if (page.unreservedInFlight >= MAX_UNRESERVED) throw new Error('VANTREL_HTTP_LEGACY_BUSY');
    unreserved = true;
  }
  if (signal?.aborted) {
    cancelOnce();
    throw abortError();
  }
  if (id) record.context = { ...record.context, ownerId: id };

  let progressId;
  if (typeof observer === 'function') {
    if (page.observers.size < MAX_PROGRESS) {
      progressId = freshId();
      page.observers.set(progressId, observer);
      subscribeProgress();
    }
    report(observer, 'native', 'native_pending', 0);
  }
  signal?.addEventListener('abort', cancelOnce);
  if (unreserved) page.unreservedInFlight += 1;
  try {
    const headers = new Headers(init.headers ?? undefined);
    if (!headers.has('content-type')) {
      if (body.kind === 'text') headers.set('content-type', 'text/plain;charset=UTF-8');
      else if (body.kind === 'form') headers.set('content-type', 'application/x-www-form-urlencoded;charset=UTF-8');
      else if (body.kind === 'blob' && body.type) headers.set('content-type', body.type);
    }
    let permit;
    if (prepareAck) {
      permit = await underSignal(Promise.resolve().then(() => prepareAck(id ?? '', url.href)), signal);
      if (typeof permit !== 'string' || !ID.test(permit) || !id) throw new Error('appel_ack_unconfirmed');
    }
    const args = { url: url.href, method, headers: [...headers] };
    if (body.bodyBase64 !== undefined) args.bodyBase64 = body.bodyBase64;
    if (progressId) args.progressId = progressId;
    if (permit) args.appelAckPermit = permit;
    if (id) {
      args.operationId = id;
      args.operationContext = { ...record.context };
    }
    let answer;
    try {
      answer = await deps.invoke('vantrel_http_relay', args);
    } catch (err) {
      throw missingOf(err, 'vantrel_http_relay') ?? asError(err);
    }
    return responseOf(answer);
  } catch (err) {
    cancelOnce();
    throw err;
  } finally {
    if (unreserved) page.unreservedInFlight -= 1;
    if (progressId) page.observers.delete(progressId);
    signal?.removeEventListener('abort', cancelOnce);
  }
}

function responseOf(answer) {
  const headers = new Headers();
  for (const pair of Array.isArray(answer?.headers) ? answer.headers : []) {
    try {
      headers.append(pair[0], pair[1]);
    } catch {
      // a pair the header object refuses is left out
    }
  }
  const status = answer?.status;
  const body = NULL_BODY_STATUSES.has(status) ? null : base64ToBytes(answer?.bodyBase64 ?? '');
  return new Response(body, { status, statusText: answer?.statusText ?? '', headers });
}

// ---- relayFetch --------------------------------------------------------------------------

async function webviewAttempt({ input, init, unsafe, observer }) {
  report(observer, 'webview', 'request', 0);
  const options = attemptInit(init);
  if (unsafe) options.redirect = init.redirect ?? 'error';
  const target = input instanceof URL ? new URL(input.href) : input;
  const response = await deps.fetch(target, options);
  report(observer, 'webview', 'body', response.status);
  return response;
}

export async function relayFetch(input, options = {}, observer = undefined, operationOptions = {}) {
  const copy = copyRequest(input, options ?? {});
  const record = buildRecord(urlTextOf(copy.input), operationOptions);
  if (!settleOperation(record, evidence(record, 'running', { kind: 'unknown' }))) throw new TypeError('Contexte HTTP invalide');
  const { init } = copy;
  if (init.signal?.aborted) {
    throw attach(abortError(), settle(record, 'stopped', { kind: 'before_effect', reason: 'not_dispatched' }));
  }
  const method = String(init.method ?? (isRequestObject(copy.input) ? copy.input.method : 'GET')).toUpperCase();
  const unsafe = !SAFE_METHODS.has(method);
  if (unsafe && init.redirect === 'follow') {
    throw new TypeError('Le suivi automatique des redirections n\u2019est pas autorisé pour cette opération.');
  }
  const url = relayableUrl(copy.input);
  const canRelay = eligible(url, method, init);
  const attempt = { input: copy.input, init, unsafe, observer };
  const native = (extra = {}) => nativeAttempt({ url, method, init, record, observer, ...extra });

  if (operationOptions?.prepareAppelAck) {
    if (!canRelay || method !== 'POST' || !deps.inDesktopShell()) throw stampError(new Error('appel_ack_native_unavailable'), record);
    try {
      return stampResponse(await native({ prepareAck: operationOptions.prepareAppelAck }), record);
    } catch (err) {
      throw stampError(err, record);
    }
  }

  if (unsafe) {
    if (canRelay && deps.inDesktopShell()) {
      try {
        return stampResponse(await native(), record);
      } catch (err) {
        const retry = settle(record, 'completed', { kind: 'before_effect', reason: 'command_unavailable' });
        if (!(isMissingRelayCommand(err) && retry?.canRetry)) throw stampError(err, record);
        renew(record);
      }
    }
    try {
      return stampResponse(await webviewAttempt(attempt), record);
    } catch (err) {
      throw stampError(err, record);
    }
  }

  if (canRelay && page.nativeFirst) {
    try {
      return stampResponse(await native(), record);
    } catch (err) {
      if (isAbort(err)) throw stampError(err, record);
      if (!isUnsupportedBody(err)) nativeFailureReport(err);
      renew(record);
    }
  }
  let webError;
  try {
    return stampResponse(await webviewAttempt(attempt), record);
  } catch (err) {
    webError = err;
  }
  if (!(webError instanceof TypeError) || !canRelay) throw stampError(webError, record);
  const started = Date.now();
  try {
    const response = await native();
    page.nativeFirst = true;
    switchReport(webError, Date.now() - started, url);
    return stampResponse(response, record);
  } catch (err) {
    if (isAbort(err)) throw stampError(err, record);
    if (isMissingRelayCommand(err)) page.nativeDisabled = true;
    if (!isUnsupportedBody(err)) nativeFailureReport(err);
    throw stampError(webError, record);
  }
}
