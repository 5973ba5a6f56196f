// The interface's relay fetch in the real window: a GET to the product site that the web view
// cannot deliver (its name does not resolve here) is rescued by the native relay, which the
// test variant sends to the HTTPS test server; the switch is reported once, and the next GET
// goes to the native relay first.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startHttpsServer } from '../support/peers/peers.mjs';
import { launch, TEST_APP } from './harness.mjs';

const PRODUCT = new URL(process.env.VANTREL_WEB_SERVICE_ORIGIN).hostname;
const UPDATE = new URL(process.env.VANTREL_UPDATE_ORIGIN).hostname;
const SWITCH = 'le navigateur ne passe pas, l’application passe par le moteur';

describe('relayFetch dans la fenêtre', () => {
  let work;
  let server;
  let app;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-relay-'));
    const routes = join(work, 'routes.json');
    writeFileSync(routes, JSON.stringify([{ path: '/announcements/current.json', body: '{"annonces":[]}' }]));
    server = await startHttpsServer({ work: join(work, 'peer'), routes, hosts: [PRODUCT, UPDATE] });
    const at = `=127.0.0.1:${server.info.port}`;
    app = await launch({
      app: TEST_APP,
      env: { VANTREL_TEST_CA: server.info.ca, VANTREL_TEST_HOSTS: `${PRODUCT}${at},${UPDATE}${at}` },
    });
  });
  after(async () => {
    await app?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('passe par le moteur quand le navigateur ne passe pas, puis le moteur en premier', async () => {
    await app.ready();
    // The frame's start asks for the announcement itself: once that request has landed, the
    // page's relay state is forgotten, as on a new page, and the test's requests are counted.
    const lines = () => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const deadline = Date.now() + 30000;
    while (!lines().some((r) => r.path === '/announcements/current.json') && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    await new Promise((r) => setTimeout(r, 1500));
    const baseline = lines().length;
    const url = `https://${PRODUCT}/announcements/current.json`;
    const out = await app.probe(async ({ relay, logging }, target, switchText) => {
      relay.configureRelayFetch({}, { reset: true });
      const logs = [];
      logging.setLogListener((record) => logs.push(record));
      const run = async () => {
        const steps = [];
        const response = await relay.relayFetch(target, { cache: 'no-store' }, (step) => steps.push(step));
        return { steps, status: response.status, body: await response.text(), execution: response.operation.execution };
      };
      const first = await run();
      const second = await run();
      await new Promise((resolve) => setTimeout(resolve, 1000));
      logging.setLogListener(null);
      const switches = logs.filter((l) => l.message === switchText);
      return { first, second, switches: switches.length, context: switches[0]?.context, level: switches[0]?.level };
    }, url, SWITCH);

    assert.deepEqual(out.first.steps.map((s) => `${s.transport}:${s.phase}`),
      ['webview:request', 'native:native_pending', 'native:request', 'native:body']);
    assert.equal(out.first.body, '{"annonces":[]}');
    assert.equal(out.first.execution, 'completed');
    assert.equal(out.second.steps[0].transport, 'native');
    assert.ok(!out.second.steps.some((s) => s.transport === 'webview'), JSON.stringify(out.second.steps));
    assert.equal(out.second.body, '{"annonces":[]}');
    assert.equal(out.switches, 1);
    assert.equal(out.context, 'net.relais');
    assert.equal(out.level, 'warn');

    const requests = lines().slice(baseline);
    const paths = requests.map((r) => r.path);
    assert.equal(paths.filter((p) => p === '/announcements/current.json').length, 2);
    assert.equal(paths.filter((p) => p === '/').length, 1);  // the diagnostic's control call
    assert.equal(requests[0].headers['User-Agent'], 'Vantrel/2.0.0 (relais)');
  });
});
