// The incident journal on a real school file (SQL channel), under fake timers, sending to
// the HTTPS test server: recording from the logger and the page, the duplicate window, the
// journal's limits, the native crash replay, the asset-incident pickup and its refusals, the
// send's pace and failures, planted secrets, the switches and the clearing.
import { after, before, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Window } from 'happy-dom';
import { openSchool, rowsOf } from '../../../core/db/test/channelBridge.mjs';
import { startHttpsServer } from '../../../../../tests/support/peers/peers.mjs';
import { trustingFetch } from '../../../../test/support/trustingFetch.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
globalThis.localStorage = window.localStorage;
Object.defineProperty(globalThis, 'navigator', {
  value: { onLine: true, platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' },
  configurable: true,
});
const { configureProductService } = await import('../../../core/productService.js');
const { forgetAppVersion } = await import('../../../core/appVersion.js');
const client = await import('../../../core/db/client.js');
const { log } = await import('../../../core/log/index.js');
const incidents = await import('../incidents.js');

const INSTALL_ID = '0badc0de-1111-4222-8333-444455556666';
const SECRET = 'Zz9!kq-secret';
const ADDRESS = 'directrice.martin@ecole-tilleuls.fr';
const START = Date.parse('2026-03-02T08:00:00.000Z');
const MIN = 60_000;

let work;
let server;
let school;
let routesFile;
// The native side's answers, replaced by each test.
const native = { panic: null, assets: () => [], acks: [], ackFails: false };

const routes = (status) => writeFileSync(routesFile, JSON.stringify([{ method: 'POST', path: '/admin/track-incident.php', status }]));
const posts = () => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean)
  .map((l) => JSON.parse(l)).filter((r) => r.path === '/admin/track-incident.php');
const stored = (key) => rowsOf(school.file, `SELECT value FROM settings WHERE key = '${key}'`);
const journal = () => JSON.parse(stored(incidents.JOURNAL_KEY) || '[]');
const reads = () => school.bridge.named('asset_incidents_read').length;
const settle = async () => {
  for (let i = 0; i < 30; i += 1) await new Promise((r) => setImmediate(r));
};
const advance = async (ms) => {
  mock.timers.tick(ms);
  await settle();
  await incidents.whenIdle();
};
// Waits until the module's work (flushes, writes to the real file, sends, pickup) is done.
const written = async () => {
  await settle();
  await incidents.whenIdle();
};
const asset = (over = {}) => ({
  id: 1, emitted_ms: START - 5000, engine_version: '2.0.0', ui_version: '2.0.0', module: 'settings', phase: 'disk_read',
  io_kind: 'permission_denied', os_code: 13, fallback: true, from_disk: true, ...over,
});

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'vantrel-incidents-'));
  routesFile = join(work, 'routes.json');
  routes(204);
  server = await startHttpsServer({ work: join(work, 'peer'), routes: routesFile, hosts: ['127.0.0.1'] });
  configureProductService({ origin: `https://127.0.0.1:${server.info.port}`, relayFetch: trustingFetch(readFileSync(server.info.ca)) });
  school = await openSchool({
    commands: {
      install_id_get: () => INSTALL_ID,
      ota_status: () => ({ ui_version: '2.1.0', engine_version: '2.0.0', from_disk: true, on_trial: false }),
      panic_log_take: () => {
        const record = native.panic;
        native.panic = null;
        return record;
      },
      asset_incidents_read: () => native.assets(),
      asset_incidents_ack: ({ ids }) => {
        if (native.ackFails) throw 'accusé perdu';
        native.acks.push(ids);
        return null;
      },
      'plugin:fs|write_text_file': () => null,
    },
  });
});
after(async () => {
  incidents.resetIncidents();
  await school?.done();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});
beforeEach(async () => {
  mock.timers.reset();
  incidents.resetIncidents();
  forgetAppVersion();
  await school.db.execute("DELETE FROM settings WHERE key LIKE 'incident_%'", []);
  client.clearSettingCache();
  localStorage.clear();
  school.bridge.calls.length = 0;
  Object.assign(native, { panic: null, assets: () => [], acks: [], ackFails: false });
  routes(204);
  writeFileSync(server.info.log, '');
  mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: START });
});

describe('l’enregistrement', () => {
  test('premier démarrage : capture et envoi actifs, une erreur est au journal aussitôt et part 15 s plus tard, sans secret', async () => {
    incidents.installIncidentCapture();
    await settle();
    log.error('mail.send', new Error(`Échec d'envoi pour ${ADDRESS} password=${SECRET}`), { token: SECRET, to: ADDRESS });
    await written();
    const [entry] = journal();
    assert.equal(journal().length, 1);
    assert.deepEqual({ ...entry, message: undefined, stack: undefined },
      { ts: '2026-03-02T08:00:00.000Z', source: 'logger', context: 'mail.send', message: undefined, stack: undefined, version: '2.1.0', level: 'error' });
    assert.match(entry.message, /^Error: Échec d'envoi pour \[email\] password=\[secret\]/);
    assert.match(entry.stack, /^token: \[secret\]\nto: \[email\]\nError: /);

    await advance(15_000 - 1);
    assert.equal(posts().length, 0);
    await advance(1);
    const [post] = posts();
    assert.equal(post.headers['Content-Type'], 'text/plain;charset=UTF-8');
    const body = JSON.parse(post.body);
    assert.deepEqual(Object.keys(body), ['install_id', 'app_version', 'os', 'incidents']);
    assert.deepEqual([body.install_id, body.app_version, body.os], [INSTALL_ID, '2.1.0', 'linux']);
    assert.deepEqual(body.incidents, [{ ts: entry.ts, source: 'logger', context: 'mail.send', message: entry.message, stack: entry.stack, version: '2.1.0', level: 'error' }]);
    for (const planted of [SECRET, ADDRESS]) {
      assert.ok(!post.body.includes(planted), planted);
      assert.ok(!stored(incidents.JOURNAL_KEY).includes(planted), planted);
    }
    assert.equal(journal()[0].sent, true);
    assert.equal(stored(incidents.SEND_LAST_KEY), '2026-03-02T08:00:15.000Z');
    // A sent entry is not sent again.
    await advance(13 * MIN);
    await incidents.maybeSendIncidents();
    assert.equal(posts().length, 1, 'rien de neuf à envoyer');
  });

  test('la même erreur deux fois en 1 s : une entrée, la même réponse ; une seconde plus tard, une nouvelle', async () => {
    incidents.installIncidentCapture();
    const input = { source: 'coherence', context: 'eleves', message: 'classe introuvable', level: 'warn' };
    const [a, b] = await Promise.all([incidents.recordIncident(input), incidents.recordIncident(input)]);
    assert.ok(a);
    assert.equal(a, b);
    await advance(999);
    assert.equal(await incidents.recordIncident(input), a);
    await advance(1);
    const c = await incidents.recordIncident(input);
    assert.notEqual(c, a);
    await written();
    assert.equal(journal().length, 2);
  });

  test('les erreurs de la page et les rejets non traités ; un enregistrement ne s’enregistre pas lui-même', async () => {
    incidents.installIncidentCapture();
    await settle();
    const err = new TypeError('x is undefined');
    window.dispatchEvent(new window.ErrorEvent('error', { error: err, message: 'Uncaught TypeError: x is undefined' }));
    const rejection = new window.Event('unhandledrejection');
    rejection.reason = 'délai dépassé';
    window.dispatchEvent(rejection);
    log.info('mail.send', 'une information ne compte pas');
    await written();
    assert.deepEqual(journal().map((e) => [e.source, e.context, e.message, e.level]), [
      ['window.onerror', 'window', 'TypeError: x is undefined', undefined],
      ['unhandledrejection', 'promise', 'délai dépassé', undefined],
    ]);
    assert.match(journal()[0].stack, /^TypeError: x is undefined\n/);
  });

  test('le 21e incident pousse le plus ancien ; au-delà de 64 Kio les plus anciens partent ; une entrée trop grosse est réduite', async () => {
    for (let i = 1; i <= 21; i += 1) {
      await incidents.recordIncident({ source: 'test', context: 'lot', message: `incident ${i}` });
    }
    await written();
    assert.deepEqual(journal().map((e) => e.message), Array.from({ length: 20 }, (_, i) => `incident ${i + 2}`));

    // 9,000 bytes of message each: the journal keeps what fits in 64 KiB, the newest.
    await incidents.clearIncidents();
    for (let i = 1; i <= 10; i += 1) {
      await incidents.recordIncident({ source: 'test', context: 'gros', message: `${i} ${'€'.repeat(2990)}` });
    }
    await written();
    const text = stored(incidents.JOURNAL_KEY);
    assert.ok(Buffer.byteLength(text) <= incidents.MAX_JOURNAL_BYTES);
    assert.deepEqual(journal().map((e) => Number.parseInt(e.message, 10)), [4, 5, 6, 7, 8, 9, 10]);

    // An entry whose journal text is just over 64 KiB: 1,000 characters of message, no details.
    await incidents.clearIncidents();
    await advance(1000);
    const long = 'mot '.repeat(750);
    const probe = await incidents.recordIncident({ source: 's', context: 'seul', message: long, stack: 'at x' });
    const pad = incidents.MAX_JOURNAL_BYTES - Buffer.byteLength(JSON.stringify(probe)) - 1;
    await incidents.clearIncidents();
    const big = await incidents.recordIncident({ source: `s${'x'.repeat(pad)}`, context: 'seul', message: long, stack: 'at x' });
    assert.equal(big, null, 'l’entrée remplacée par sa copie réduite ne répond plus');
    await written();
    const [kept] = journal();
    assert.deepEqual([journal().length, kept.message.length, kept.stack], [1, 1000, '']);
  });

  test('capture coupée pendant un lot : rien n’est écrit, tous les appelants reçoivent null ; le réglage est gardé', async () => {
    const pending = [incidents.recordIncident({ source: 't', context: 'c', message: 'un' }), incidents.recordIncident({ source: 't', context: 'c', message: 'deux' })];
    const off = incidents.setCaptureEnabled(false);
    assert.deepEqual(await Promise.all(pending), [null, null]);
    await off;
    assert.equal(await incidents.recordIncident({ source: 't', context: 'c', message: 'trois' }), null);
    await written();
    assert.deepEqual(journal(), []);
    assert.equal(stored(incidents.CAPTURE_FLAG_KEY), '0');
    incidents.resetIncidents();
    assert.equal(await incidents.isCaptureEnabled(), false, 'relu au chargement suivant');
    assert.equal(await incidents.isSendEnabled(), true, 'sans ligne : actif');
  });

  test('effacer vide le journal (« [] ») et garde l’heure du dernier envoi', async () => {
    await incidents.recordIncident({ source: 't', context: 'c', message: 'un' });
    await school.db.execute("INSERT INTO settings (key, value) VALUES ('incident_send_last_at', '2026-03-01T10:00:00.000Z')", []);
    await incidents.clearIncidents();
    await written();
    assert.equal(stored(incidents.JOURNAL_KEY), '[]');
    assert.equal(stored(incidents.SEND_LAST_KEY), '2026-03-01T10:00:00.000Z');
    assert.deepEqual(await incidents.listIncidents(), []);
  });
});

describe('le rapport de panne native', () => {
  test('rejoué une fois à l’installation ; capture coupée, il est consommé et perdu', async () => {
    native.panic = { ts: '2026-03-01T17:00:00Z', message: 'index hors limites', location: 'src/ota/download.cpp:214:9', version: '2.0.0' };
    incidents.installIncidentCapture();
    await written();
    assert.deepEqual(journal().map((e) => [e.source, e.context, e.message, e.level]),
      [[incidents.NATIVE_SOURCE, incidents.NATIVE_CRASH_CONTEXT, 'index hors limites (src/ota/download.cpp:214:9)', 'error']]);
    assert.ok(log.tail(20).some((r) => r.context === 'incident.panic' && r.message === 'panic natif de la session précédente rejoué'));

    incidents.resetIncidents();
    await school.db.execute("INSERT INTO settings (key, value) VALUES ('incident_capture_enabled', '0')", []);
    native.panic = { ts: '', message: 'autre panne', location: '', version: '' };
    incidents.installIncidentCapture();
    await written();
    assert.equal(native.panic, null, 'consommé');
    assert.equal(journal().length, 1);
  });
});

describe('les incidents de ressources natifs', () => {
  test('relevés, enregistrés et acquittés ; un accusé perdu ne donne pas de seconde entrée', async () => {
    native.assets = () => [asset({ id: 4 })];
    incidents.installIncidentCapture();
    await written();
    assert.deepEqual(native.acks, [[4]]);
    const [entry] = journal();
    assert.deepEqual([entry.source, entry.context, entry.message, entry.level],
      [incidents.NATIVE_SOURCE, 'ota.asset', 'refus de chargement d’un module d’interface', 'warn']);
    assert.match(entry.stack, /^phase: disk_read\ncause: \{"kind":"permission_denied","os_code":13\}\nmodule: settings\nfallback: embedded\n/);
    assert.deepEqual(JSON.parse(localStorage.getItem(incidents.SEEN_STORAGE_KEY)), [`2.0.0|2.0.0|4|${START - 5000}`]);

    // The acknowledgement was lost natively: the same incident comes back at the next pass.
    await advance(60_000);
    await written();
    assert.equal(reads(), 2);
    assert.deepEqual(native.acks, [[4], [4]]);
    assert.equal(journal().length, 1);
    await advance(60_000);
    assert.equal(reads(), 3, 'le relevé continue');
  });

  test('une réponse refusée n’est ni enregistrée ni acquittée, et arrête le relevé', async () => {
    const refused = [
      ['4 incidents', [1, 2, 3, 4].map((id) => asset({ id }))],
      ['deux id égaux', [asset({ id: 2 }), asset({ id: 2, emitted_ms: START - 1 })]],
      ['version de préversion', [asset({ ui_version: '2.1.0-rc.1' })]],
      ['module inconnu', [asset({ module: 'mail' })]],
      ['os_code hors plage', [asset({ os_code: 65536 })]],
      ['id nul', [asset({ id: 0 })]],
      ['pas un tableau', { incidents: [] }],
    ];
    for (const [name, answer] of refused) {
      incidents.resetIncidents();
      school.bridge.calls.length = 0;
      native.assets = () => answer;
      incidents.installIncidentCapture();
      await written();
      await advance(120_000);
      assert.equal(reads(), 1, name);
      assert.deepEqual(native.acks, [], name);
      assert.deepEqual(journal(), [], name);
    }
  });

  test('capture coupée : tout est acquitté sans rien enregistrer ; un échec d’accusé arrête le relevé', async () => {
    await school.db.execute("INSERT INTO settings (key, value) VALUES ('incident_capture_enabled', '0')", []);
    native.assets = () => [asset({ id: 5 }), asset({ id: 6 })];
    incidents.installIncidentCapture();
    await written();
    assert.deepEqual(native.acks, [[5, 6]]);
    assert.deepEqual(journal(), []);
    assert.equal(localStorage.getItem(incidents.SEEN_STORAGE_KEY), null);

    incidents.resetIncidents();
    school.bridge.calls.length = 0;
    await incidents.setCaptureEnabled(true);
    native.ackFails = true;
    incidents.installIncidentCapture();
    await written();
    await advance(120_000);
    assert.equal(reads(), 1);
    assert.equal(journal().length, 1, 'enregistré, l’accusé reviendra au prochain chargement');
  });
});

describe('l’envoi', () => {
  test('moins de 12 min après le dernier envoi : attend dernier + 720 000 ms', async () => {
    await school.db.execute("INSERT INTO settings (key, value) VALUES ('incident_send_last_at', '2026-03-02T07:58:00.000Z')", []);
    await incidents.recordIncident({ source: 't', context: 'c', message: 'à envoyer' });
    await incidents.maybeSendIncidents();
    assert.equal(posts().length, 0);
    await advance(15_000);
    assert.equal(posts().length, 0, 'au premier essai, le dernier envoi est trop proche');
    await advance(10 * MIN - 15_000 - 1);
    assert.equal(posts().length, 0);
    await advance(1);
    assert.equal(posts().length, 1);
    assert.equal(stored(incidents.SEND_LAST_KEY), '2026-03-02T08:10:00.000Z');
  });

  test('un envoi refusé ne marque rien et n’est pas retenté ; envoi coupé, rien ne part', async () => {
    routes(500);
    await incidents.recordIncident({ source: 't', context: 'c', message: 'refusé' });
    await advance(15_000);
    assert.equal(posts().length, 1);
    assert.equal(journal()[0].sent, undefined);
    assert.equal(stored(incidents.SEND_LAST_KEY), '');
    await advance(30 * MIN);
    assert.equal(posts().length, 1);

    routes(204);
    await incidents.setSendEnabled(false);
    assert.equal(stored(incidents.SEND_FLAG_KEY), '0');
    await incidents.recordIncident({ source: 't', context: 'c', message: 'gardé ici' });
    await advance(15_000);
    assert.equal(posts().length, 1);
  });
});
