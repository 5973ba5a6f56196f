// relayFetch with a scripted native bridge and a scripted web-view fetch: which transport
// carries each request, what the native relay receives, the fallbacks, the cancellations, the
// reports, and the operation record on every outcome. The URL vectors are the native suite's.
import { afterEach, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  configureRelayFetch, diagnosticSummary, errorFamily, relayFetch, relayLineFields, resetRelayFetch,
} from '../src/core/relayFetch.js';

const PRODUCT = 'services.vantrel.fr';
const UPDATE = 'maj.vantrel.fr';
const ID = (n) => `${'a'.repeat(48)}${n.toString(16).padStart(16, '0')}`;
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
const vectors = JSON.parse(readFileSync(new URL('../../tests/vectors/relay_urls.json', import.meta.url), 'utf8'));

// A scripted bridge: `handlers[cmd](args, call)` answers (or throws); every call is recorded.
function setup({ handlers = {}, fetch, shell = true } = {}) {
  const calls = [];
  const logs = [];
  const events = [];
  const fetches = [];
  let progressHandler = null;
  let next = 0;
  const answers = {
    vantrel_http_reserve: () => { next += 1; return { protocol: 1, id: ID(next) }; },
    vantrel_http_relay: () => ({ status: 200, statusText: 'OK', headers: [['content-type', 'text/plain']], bodyBase64: b64('natif') }),
    vantrel_http_cancel: () => ({ execution: 'stopped', effect: 'not_attempted' }),
    vantrel_diagnostic_reseau: () => ({
      systeme: { os: 'linux', arch: 'x86_64' }, proxyEnv: { httpProxy: null, httpsProxy: null, allProxy: null, noProxy: null },
      proxyRegistreWindows: null, appelControle: { succes: true, statutHttp: 200, dureeMs: 12, erreur: null },
    }),
    ...handlers,
  };
  const record = (level) => (context, message, extra) => logs.push({ level, context, message, extra });
  configureRelayFetch({
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (!answers[cmd]) throw `Command ${cmd} not found`;
      return answers[cmd](args, calls.length);
    },
    listen: async (name, handler) => { assert.equal(name, 'vantrel-http-progress'); progressHandler = handler; return () => {}; },
    fetch: async (input, init) => {
      fetches.push([input, init]);
      if (fetch) return fetch(input, init);
      throw new TypeError('Load failed');
    },
    inDesktopShell: () => shell,
    pageAddress: () => 'vantrel://localhost/index.html',
    log: { debug: record('debug'), info: record('info'), warn: record('warn'), error: record('error') },
    trackAppEvent: async (name, value) => { events.push([name, value]); },
    hosts: [UPDATE, PRODUCT],
    productHost: PRODUCT,
  }, { reset: true });
  return {
    calls, logs, events, fetches,
    relays: () => calls.filter(([cmd]) => cmd === 'vantrel_http_relay').map(([, args]) => args),
    cancels: () => calls.filter(([cmd]) => cmd === 'vantrel_http_cancel').map(([, args]) => args.operationId),
    progress: (payload) => progressHandler?.({ event: 'vantrel-http-progress', payload }),
  };
}

const settled = (operation) => ({ execution: operation.execution, effect: operation.effect, canRetry: operation.canRetry });
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => resetRelayFetch());
afterEach(() => resetRelayFetch());

test('the operation record names the path and the origin exactly as the native side parses them', async () => {
  setup({ fetch: async () => new Response('ok') });
  for (const v of vectors.absolute) {
    if (v.error) {
      assert.throws(() => new URL(v.input), TypeError, v.input);
      continue;
    }
    assert.equal(new URL(v.input).href, v.href, v.input);
    const response = await relayFetch(v.input);
    assert.equal(response.operation.context.objectId, v.objectId, v.input);
    assert.equal(response.operation.context.targetId, v.targetId, v.input);
  }
  for (const v of vectors.relative) assert.equal(new URL(v.input, v.base).href, v.href, v.input);
});

test('a text POST reaches the native relay first, with its content type, its reservation and its context', async () => {
  const t = setup();
  const response = await relayFetch(`https://${PRODUCT}/admin/track-event.php`, { method: 'post', body: '{"é":1}' });
  assert.equal(await response.text(), 'natif');
  assert.equal(t.fetches.length, 0);
  const [args] = t.relays();
  assert.equal(args.method, 'POST');
  assert.deepEqual(args.headers, [['content-type', 'text/plain;charset=UTF-8']]);
  assert.equal(Buffer.from(args.bodyBase64, 'base64').toString('utf8'), '{"é":1}');
  assert.equal(args.operationId, ID(1));
  assert.deepEqual(args.operationContext, {
    intentId: args.operationContext.intentId, schoolId: null, accountId: null, objectId: '/admin/track-event.php',
    generation: args.operationContext.intentId, ownerId: ID(1), step: 'http.exchange',
    targetId: `https://${PRODUCT}/admin/track-event.php`,
  });
  assert.equal('progressId' in args, false);
  assert.deepEqual(settled(response.operation), { execution: 'completed', effect: 'unknown', canRetry: false });
  assert.equal(Object.keys(response).includes('operation'), false);  // not enumerable
});

test('request headers and bodies as the native relay receives them', async () => {
  const t = setup();
  await relayFetch(`https://${PRODUCT}/x`, { method: 'POST', body: new URLSearchParams({ a: 'é b' }), headers: { 'X-B': 2, 'x-a': '1' } });
  await relayFetch(`https://${PRODUCT}/x`, { method: 'POST', body: new Blob(['{}'], { type: 'application/json' }) });
  await relayFetch(`https://${PRODUCT}/x`, { method: 'POST', body: new Uint8Array([0, 255, 7]).subarray(1), headers: [['X-Dup', 'a'], ['x-dup', 'b']] });
  await relayFetch(`https://${PRODUCT}/x`, { method: 'POST', body: '{}', headers: new Headers({ 'Content-Type': 'application/json' }) });
  const [form, blob, bytes, typed] = t.relays();
  assert.deepEqual(form.headers, [['content-type', 'application/x-www-form-urlencoded;charset=UTF-8'], ['x-a', '1'], ['x-b', '2']]);
  assert.equal(Buffer.from(form.bodyBase64, 'base64').toString(), 'a=%C3%A9+b');
  assert.deepEqual(blob.headers, [['content-type', 'application/json']]);
  assert.equal(bytes.bodyBase64, Buffer.from([255, 7]).toString('base64'));
  assert.deepEqual(bytes.headers, [['x-dup', 'a, b']]);
  assert.deepEqual(typed.headers, [['content-type', 'application/json']]);
  await assert.rejects(relayFetch(`https://${PRODUCT}/x`, { headers: [['bad name', 'x']] }), TypeError);
});

test('a POST whose relay command is missing is retried once through the web view, fresh and without following redirects', async () => {
  const t = setup({
    handlers: { vantrel_http_relay: () => { throw 'Command vantrel_http_relay not found'; } },
    fetch: async () => new Response('par la vue', { status: 201 }),
  });
  const response = await relayFetch(`https://${PRODUCT}/admin/support-submit.php`, { method: 'POST', body: '{}' });
  assert.equal(response.status, 201);
  assert.equal(t.fetches.length, 1);
  assert.equal(t.fetches[0][1].redirect, 'error');
  assert.equal(t.fetches[0][1].body, '{}');
  const sent = t.relays()[0].operationContext;
  const { context } = response.operation;
  assert.notEqual(context.generation, sent.generation);
  assert.notEqual(context.ownerId, sent.ownerId);
  assert.equal(context.intentId, sent.intentId);
  assert.deepEqual(t.cancels(), [ID(1)]);
  // Any other native failure is the answer, stamped.
  const failing = setup({ handlers: { vantrel_http_relay: () => { throw 'VANTREL_HTTP_ERROR|request|connect|0|12|2.0.0'; } } });
  await assert.rejects(relayFetch(`https://${PRODUCT}/x`, { method: 'POST', body: '{}' }), (err) => {
    assert.equal(err.message, 'VANTREL_HTTP_ERROR|request|connect|0|12|2.0.0');
    assert.deepEqual(settled(err.operation), { execution: 'completed', effect: 'unknown', canRetry: false });
    return true;
  });
  assert.equal(failing.fetches.length, 0);
  assert.deepEqual(failing.cancels(), [ID(1)]);
});

test('GETs that the native relay may not carry stay with the web view, even when it fails', async () => {
  const t = setup();
  const url = `https://${PRODUCT}/dept-forms/catalog.json`;
  for (const options of [{ redirect: 'error' }, { referrer: '' }, { credentials: 'include' }, { keepalive: true }, { integrity: 'sha256-x' }]) {
    await assert.rejects(relayFetch(url, options), (err) => {
      assert.ok(err instanceof TypeError);
      assert.equal(err.operation.execution, 'completed');
      return true;
    }, JSON.stringify(options));
  }
  await assert.rejects(relayFetch(new Request(url)), TypeError);
  await assert.rejects(relayFetch('https://autre.exemple.fr/x'), TypeError);
  await assert.rejects(relayFetch(`http://${PRODUCT}/x`), TypeError);
  await assert.rejects(relayFetch('/fonts/inter.woff2'), TypeError);
  assert.deepEqual(t.calls, []);
  // These options keep a request eligible.
  const ok = await relayFetch(url, { cache: 'no-store', mode: 'cors', credentials: 'omit', headers: {}, signal: new AbortController().signal });
  assert.equal(await ok.text(), 'natif');
});

test('an abort during the reservation throws at once and cancels the id when it arrives', async () => {
  let arrive;
  const t = setup({ handlers: { vantrel_http_reserve: () => new Promise((resolve) => { arrive = resolve; }) } });
  const controller = new AbortController();
  const pending = relayFetch(`https://${PRODUCT}/appel/sync`, { method: 'POST', body: '{}', signal: controller.signal });
  await flush();
  controller.abort();
  await assert.rejects(pending, (err) => {
    assert.equal(err.name, 'AbortError');
    assert.equal(err.message, 'The operation was aborted.');
    assert.equal(err.operation.execution, 'stop_requested');
    return true;
  });
  assert.deepEqual(t.cancels(), []);
  arrive({ protocol: 1, id: ID(9) });
  await flush();
  await flush();
  assert.deepEqual(t.cancels(), [ID(9)]);
  assert.deepEqual(t.relays(), []);
  // Aborted before anything: stopped, not attempted.
  const gone = new AbortController();
  gone.abort();
  await assert.rejects(relayFetch(`https://${PRODUCT}/x`, { signal: gone.signal }), (err) => {
    assert.deepEqual(settled(err.operation), { execution: 'stopped', effect: 'not_attempted', canRetry: true });
    return true;
  });
});

test('an abort during the exchange cancels the reserved id once', async () => {
  let finish;
  const t = setup({ handlers: { vantrel_http_relay: () => new Promise((_, reject) => { finish = reject; }) } });
  const controller = new AbortController();
  const pending = relayFetch(`https://${PRODUCT}/x`, { method: 'POST', body: '{}', signal: controller.signal });
  while (!finish) await flush();
  controller.abort();
  await flush();
  finish('VANTREL_HTTP_STOPPED|unknown');
  await assert.rejects(pending, /VANTREL_HTTP_STOPPED\|unknown/);
  assert.deepEqual(t.cancels(), [ID(1)]);
});

test('the first rescue by the native relay is reported once and makes later GETs go native first', async () => {
  const t = setup();
  const url = `https://${UPDATE}/ui/latest-web.json`;
  const first = await relayFetch(url);
  assert.equal(await first.text(), 'natif');
  assert.equal(t.fetches.length, 1);
  await flush();
  const switches = t.logs.filter((l) => l.message === 'le navigateur ne passe pas, l’application passe par le moteur');
  assert.equal(switches.length, 1);
  assert.equal(switches[0].level, 'warn');
  assert.equal(switches[0].context, 'net.relais');
  assert.equal(switches[0].extra.famille, 'load-failed');
  assert.equal(switches[0].extra.cible, `${UPDATE}/ui/latest-web.json`);
  assert.ok(t.calls.some(([cmd]) => cmd === 'vantrel_diagnostic_reseau'));
  const diag = t.logs.find((l) => l.message === 'diagnostic du poste après bascule');
  assert.deepEqual(diag.extra.resume, { verdict: 'proxy-systeme-non-observe', varsProxy: 'aucune', controle: 'HTTP 200 en 12 ms' });
  assert.ok(!t.calls.some(([cmd]) => cmd === 'webview_proxy_bypass_marquer'));  // only on Windows
  assert.deepEqual(t.events, [['net_relais_actif', 'load-failed']]);

  const seen = [];
  const second = await relayFetch(url, {}, (step) => seen.push(step));
  assert.equal(await second.text(), 'natif');
  assert.equal(t.fetches.length, 1);  // the web view was not tried
  assert.deepEqual(seen[0], { transport: 'native', phase: 'native_pending', status: 0 });

  // Native first fails: the web view carries it, with no second switch report.
  configureRelayFetch({
    fetch: async () => new Response('vue'),
    invoke: async (cmd, args) => {
      t.calls.push([cmd, args]);
      if (cmd === 'vantrel_http_reserve') return { protocol: 1, id: ID(50) };
      if (cmd === 'vantrel_http_relay') throw 'VANTREL_HTTP_ERROR|request|connect|0|1520|2.0.0';
      return null;
    },
  });
  const third = await relayFetch(url);
  assert.equal(await third.text(), 'vue');
  await flush();
  assert.equal(t.logs.filter((l) => l.message.startsWith('le navigateur ne passe pas')).length, 1);
  const failure = t.logs.find((l) => l.message === `le moteur non plus ne joint pas ${PRODUCT}`);
  assert.deepEqual(failure.extra, {
    erreur: 'VANTREL_HTTP_ERROR|request|connect|0|1520|2.0.0', relay_phase: 'request', relay_cause: 'connect',
    relay_status: 0, relay_elapsed_ms: 1520, engine_version: '2.0.0',
  });
  assert.notEqual(third.operation.context.ownerId, ID(50));
});

test('a missing relay command disables the native relay for the page', async () => {
  const t = setup({ handlers: { vantrel_http_relay: () => { throw 'unknown command: vantrel_http_relay'; } } });
  await assert.rejects(relayFetch(`https://${PRODUCT}/a`), (err) => err instanceof TypeError && err.message === 'Load failed');
  const info = t.logs.find((l) => l.level === 'info');
  assert.equal(info.message, 'le moteur de ce poste est plus ancien que l’interface : pas de repli possible');
  const before = t.calls.length;
  await assert.rejects(relayFetch(`https://${PRODUCT}/b`), TypeError);
  assert.equal(t.calls.length, before);
});

test('without the reserve command a GET goes on unreserved, up to 32 at once', async () => {
  const finishers = [];
  const t = setup({
    handlers: {
      vantrel_http_reserve: () => { throw 'Command vantrel_http_reserve not found'; },
      vantrel_http_relay: () => new Promise((resolve) => finishers.push(resolve)),
    },
  });
  configureRelayFetch({ fetch: async () => { throw new TypeError('Failed to fetch'); } });
  const pending = Array.from({ length: 32 }, (_, i) => relayFetch(`https://${PRODUCT}/${i}`));
  while (finishers.length < 32) await flush();
  assert.equal('operationId' in t.relays()[0], false);
  assert.equal('operationContext' in t.relays()[0], false);
  await assert.rejects(relayFetch(`https://${PRODUCT}/trop`), (err) => err.message === 'Failed to fetch');
  assert.equal(t.logs.find((l) => l.level === 'warn' && l.message.startsWith('le moteur non plus')).extra.erreur, 'VANTREL_HTTP_LEGACY_BUSY');
  for (const finish of finishers) finish({ status: 200, statusText: 'OK', headers: [], bodyBase64: '' });
  await Promise.all(pending);
});

test('native progress reaches only its own observer, and a 17th observer gets no progress id', async () => {
  const finishers = [];
  const t = setup({ handlers: { vantrel_http_relay: () => new Promise((resolve) => finishers.push(resolve)) } });
  const seen = Array.from({ length: 17 }, () => []);
  const pending = seen.map((list, i) => relayFetch(`https://${PRODUCT}/${i}`, { method: 'POST', body: 'x' }, (step) => list.push(step)));
  while (finishers.length < 17) await flush();
  const relays = t.relays();
  assert.equal(relays.filter((a) => typeof a.progressId === 'string').length, 16);
  assert.equal('progressId' in relays[16], false);
  assert.deepEqual(seen[16], [{ transport: 'native', phase: 'native_pending', status: 0 }]);
  const id = relays[0].progressId;
  t.progress({ id, phase: 'request', status: 0 });
  t.progress({ id, phase: 'body', status: 200 });
  t.progress({ id, phase: 'body', status: 700 });
  t.progress({ id, phase: 'fin', status: 0 });
  t.progress({ id: 'autre', phase: 'request', status: 0 });
  assert.deepEqual(seen[0], [
    { transport: 'native', phase: 'native_pending', status: 0 },
    { transport: 'native', phase: 'request', status: 0 },
    { transport: 'native', phase: 'body', status: 200 },
  ]);
  assert.equal(seen[1].length, 1);
  for (const finish of finishers) finish({ status: 204, statusText: 'No Content', headers: [['x-a', '1']], bodyBase64: b64('ignoré') });
  const responses = await Promise.all(pending);
  assert.equal(responses[0].status, 204);
  assert.equal(responses[0].body, null);
  assert.equal(responses[0].headers.get('x-a'), '1');
});

test('refusals before anything is sent', async () => {
  const t = setup();
  await assert.rejects(relayFetch(`https://${PRODUCT}/x`, { method: 'POST', redirect: 'follow' }),
    { name: 'TypeError', message: 'Le suivi automatique des redirections n’est pas autorisé pour cette opération.' });
  await assert.rejects(relayFetch(`https://${PRODUCT}/${'a'.repeat(600)}`), { name: 'TypeError', message: 'Contexte HTTP invalide' });
  assert.deepEqual(t.calls, []);
});

test('a roll-call acknowledgement goes only natively, with a permit for its reservation', async () => {
  const url = `https://${PRODUCT}/appel/ack`;
  const permits = [];
  const prepareAppelAck = async (id, target) => { permits.push([id, target]); return 'f'.repeat(64); };
  const t = setup();
  const response = await relayFetch(url, { method: 'POST', body: '{"d":[1]}' }, undefined, { prepareAppelAck, schoolId: 'ecole-1' });
  assert.equal(response.status, 200);
  assert.deepEqual(permits, [[ID(1), url]]);
  assert.equal(t.relays()[0].appelAckPermit, 'f'.repeat(64));
  assert.equal(t.relays()[0].operationContext.schoolId, 'ecole-1');

  const bad = setup();
  await assert.rejects(relayFetch(url, { method: 'POST', body: '{}' }, undefined, { prepareAppelAck: async () => 'pas un permis' }),
    (err) => err.message === 'appel_ack_unconfirmed' && err.operation.execution === 'completed');
  assert.deepEqual(bad.cancels(), [ID(1)]);
  assert.deepEqual(bad.relays(), []);

  setup({ shell: false });
  await assert.rejects(relayFetch(url, { method: 'POST', body: '{}' }, undefined, { prepareAppelAck }), /appel_ack_native_unavailable/);
  setup();
  await assert.rejects(relayFetch(url, {}, undefined, { prepareAppelAck }), /appel_ack_native_unavailable/);
});

test('error families, relay lines and the diagnostic summary', () => {
  assert.equal(errorFamily(new TypeError('Failed to fetch')), 'failed-to-fetch');
  assert.equal(errorFamily(new TypeError('Load failed')), 'load-failed');
  assert.equal(errorFamily(new TypeError('NetworkError when attempting to fetch resource.')), 'network-error');
  assert.equal(errorFamily(new TypeError('Refused to connect to x because it violates the Content Security Policy')), 'csp');
  assert.equal(errorFamily('autre chose'), 'autre');
  assert.deepEqual(relayLineFields('VANTREL_HTTP_ERROR|body|timeout|200|30001|2.0.0'), {
    relay_phase: 'body', relay_cause: 'timeout', relay_status: 200, relay_elapsed_ms: 30001, engine_version: '2.0.0',
  });
  for (const line of ['VANTREL_HTTP_ERROR|request|connect|0|123456789|2.0.0', 'VANTREL_HTTP_ERROR|request|connect|99|1|2.0.0',
    'VANTREL_HTTP_ERROR|request|nope|0|1|2.0.0', 'VANTREL_HTTP_STOPPED|unknown', 'VANTREL_HTTP_ERROR|request|connect|0|1|2.0']) {
    assert.equal(relayLineFields(line), null, line);
  }
  const windows = (section) => ({ proxyRegistreWindows: section, proxyEnv: {}, appelControle: { succes: false, erreur: 'x'.repeat(40) } });
  assert.deepEqual(diagnosticSummary(windows({ proxyEnable: true, proxyServer: { host: 'p', port: 8080 } })),
    { verdict: 'proxy-systeme-actif', proxySysteme: 'p:8080', varsProxy: 'aucune', controle: `echec: ${'x'.repeat(30)}` });
  assert.equal(diagnosticSummary(windows({ proxyEnable: false, autoConfigUrl: 'http://wpad/x.pac' })).verdict, 'proxy-systeme-pac');
  assert.equal(diagnosticSummary(windows({ autoDetection: true })).verdict, 'proxy-systeme-wpad');
  assert.deepEqual(diagnosticSummary(windows({ proxyEnable: false, proxyServer: { host: 'p', port: null } })).proxyDesactive, 'p');
  assert.equal(diagnosticSummary({ proxyEnv: { httpsProxy: { host: 'p' }, noProxy: { host: null } } }).varsProxy, 'httpsProxy');
});
