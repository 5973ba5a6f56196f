// The update screens under fake timers, with the program's commands and the updater plug-in
// faked: the 48-hour wait of a non-urgent update, an urgent one at once with the hourly checks
// stopped, the first run, a closed banner, the 5-minute gap of event checks, the executable
// channel before the bundle's, the restart and its refusals, the pending update across a
// reload, the failure logs and the manual-update banner.
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import '../../../../scripts/nodeRawImports.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
const nav = { onLine: true, platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' };
globalThis.window = window;
globalThis.document = window.document;
globalThis.sessionStorage = window.sessionStorage;
Object.defineProperty(globalThis, 'navigator', { value: nav, configurable: true });

const { configureCommands } = await import('../../../core/commands.js');
const { log } = await import('../../../core/log/index.js');
const { configureProductService } = await import('../../../core/productService.js');
const { clearServices, provideServices } = await import('../../shell/services.js');
const updater = await import('../updater.js');

const START = Date.parse('2026-03-02T08:00:00Z');
const HOUR = 3_600_000;
const MIN = 60_000;

// The native side: each program or plug-in command is a fake of the test; every call is kept.
let calls;
let fakes;
const events = new Map();
window.__vantrelEvents = {
  listen(name, handler) {
    events.set(name, handler);
    return name;
  },
  unlisten(name) {
    events.delete(name);
  },
};
const emit = (name, payload) => events.get(name)?.({ event: name, payload });
configureCommands({
  invoke: async (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd.startsWith('plugin:fs|')) return null;
    const fake = fakes[cmd];
    if (!fake) throw `Command ${cmd} not found`;
    return fake(args);
  },
});
configureProductService({ origin: 'https://site.test' });

const named = (cmd) => calls.filter((c) => c.cmd === cmd);
const banner = () => document.getElementById('updateBanner');
const bannerText = () => banner()?.querySelector('.update-banner-text').textContent ?? null;
let logMark = 0;
const logged = (scope) => log.tail(500).slice(logMark).filter((r) => r.context === scope).map((r) => `${r.level} ${r.message}`);
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise((r) => setImmediate(r));
};
const advance = async (ms) => {
  mock.timers.tick(ms);
  await settle();
};
const bundleReady = (urgent) => ({ 'plugin:updater|check': () => null, ota_check: () => ({ urgent, ready: true, version: '2.1.0' }) });
const offered = (urgent, version = '2.0.5') => ({ rid: 7, version, currentVersion: '2.0.0', date: null, body: '', rawJson: { version, urgent } });

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: START });
  calls = [];
  fakes = {};
  nav.onLine = true;
  nav.platform = 'Linux x86_64';
  sessionStorage.clear();
  document.body.innerHTML = '';
  clearServices();
  updater.resetUpdates();
  logMark = log.tail(500).length;
});
afterEach(() => {
  updater.resetUpdates();
  mock.timers.reset();
});

describe('la bannière de mise à jour prête', () => {
  test('non urgente : rien pendant 48 h, puis la bannière ; les vérifications horaires continuent', async () => {
    fakes = bundleReady(false);
    await updater.checkForUpdates();
    updater.startUpdateSchedule();
    assert.equal(banner(), null);
    assert.deepEqual(JSON.parse(sessionStorage.getItem('vantrel.pendingUpdate')), { version: '2.1.0', kind: 'interface', urgent: false, readyAt: START });
    assert.ok(logged('updater').includes("info Interface 2.1.0 posée, prête à l'emploi"));
    for (let h = 1; h < 48; h += 1) await advance(HOUR);
    await advance(HOUR - 1);
    assert.equal(banner(), null);
    assert.equal(named('ota_check').length, 48, 'une vérification par heure');
    await advance(1);
    assert.equal(bannerText(), "v2.1.0 est prête — relancez pour l'appliquer.");
    assert.equal(document.getElementById('updateInstallBtn').textContent, 'Relancer maintenant');
    assert.equal(document.getElementById('updateDismissBtn').title, 'Plus tard');
    assert.ok(document.body.classList.contains('has-update-banner'));
    assert.equal(updater.updateState().periodic, true);
  });

  test('urgente : la bannière aussitôt, plus aucune vérification (heure, focus, réseau)', async () => {
    fakes = bundleReady(true);
    updater.startUpdateSchedule();
    await updater.checkForUpdates();
    assert.equal(bannerText(), "v2.1.0 est prête — relancez pour l'appliquer.");
    assert.equal(updater.updateState().periodic, false);
    await advance(3 * HOUR);
    window.dispatchEvent(new window.Event('focus'));
    window.dispatchEvent(new window.Event('online'));
    await settle();
    await updater.checkForUpdates();
    assert.equal(named('ota_check').length, 1);
    assert.equal(named('plugin:updater|check').length, 1);
  });

  test('premier lancement : une mise à jour urgente ne montre rien, même au focus', async () => {
    fakes = bundleReady(true);
    updater.markFirstRunPending();
    await updater.checkForUpdates();
    updater.startUpdateSchedule();
    window.dispatchEvent(new window.Event('focus'));
    await settle();
    assert.equal(banner(), null);
    assert.equal(updater.updateState().ready, true);
  });

  test('une bannière fermée ne revient pas avant 15 min, puis revient au focus suivant', async () => {
    fakes = bundleReady(true);
    updater.startUpdateSchedule();
    await updater.checkForUpdates();
    document.getElementById('updateDismissBtn').click();
    assert.ok(banner().classList.contains('is-hiding'));
    assert.equal(document.body.classList.contains('has-update-banner'), false);
    await advance(300);
    assert.equal(banner(), null);
    await advance(14 * MIN);
    window.dispatchEvent(new window.Event('focus'));
    assert.equal(banner(), null);
    await advance(MIN - 300);
    window.dispatchEvent(new window.Event('focus'));
    assert.equal(bannerText(), "v2.1.0 est prête — relancez pour l'appliquer.");
  });

  test('un rechargement garde la mise à jour prête ; un enregistrement invalide est ignoré', async () => {
    sessionStorage.setItem('vantrel.pendingUpdate', JSON.stringify({ version: '2.1.0', kind: 'interface', urgent: true, readyAt: START - HOUR }));
    updater.startUpdateSchedule();
    assert.equal(bannerText(), "v2.1.0 est prête — relancez pour l'appliquer.");
    assert.deepEqual({ ...updater.updateState(), lastCheckStart: undefined },
      { ready: true, version: '2.1.0', urgent: true, kind: 'interface', readySince: START - HOUR, bannerMode: 'ready', firstRun: false,
        lastCheckStart: undefined, dismissedAt: 0, periodic: false });

    const invalid = [
      ['pas du JSON', '{'],
      ['version vide', JSON.stringify({ version: '', kind: 'interface', urgent: true, readyAt: START })],
      ['readyAt négatif', JSON.stringify({ version: '2.1.0', urgent: true, readyAt: -1 })],
      ['readyAt texte', JSON.stringify({ version: '2.1.0', urgent: true, readyAt: '0' })],
    ];
    for (const [name, text] of invalid) {
      updater.resetUpdates();
      sessionStorage.setItem('vantrel.pendingUpdate', text);
      updater.startUpdateSchedule();
      assert.equal(updater.updateState().ready, false, name);
      assert.equal(updater.updateState().periodic, true, name);
    }
    // A stored time in the future counts from now; the kind defaults to the executable.
    updater.resetUpdates();
    sessionStorage.setItem('vantrel.pendingUpdate', JSON.stringify({ version: '2.0.5', urgent: false, readyAt: START + HOUR }));
    updater.startUpdateSchedule();
    assert.equal(updater.updateState().readySince, START);
    assert.equal(updater.updateState().kind, 'binaire');
  });
});

describe('les vérifications', () => {
  test('un focus ou un retour du réseau moins de 5 min après la dernière vérification n’en lance pas', async () => {
    fakes = { 'plugin:updater|check': () => null, ota_check: () => ({ urgent: false, ready: false, version: null }) };
    updater.startUpdateSchedule();
    await updater.checkForUpdates();
    await advance(5 * MIN - 1);
    window.dispatchEvent(new window.Event('focus'));
    window.dispatchEvent(new window.Event('online'));
    await settle();
    assert.equal(named('plugin:updater|check').length, 1);
    await advance(1);
    window.dispatchEvent(new window.Event('focus'));
    await settle();
    assert.equal(named('plugin:updater|check').length, 2);
    window.dispatchEvent(new window.Event('online'));
    await settle();
    assert.equal(named('plugin:updater|check').length, 2);
  });

  test('une seconde vérification pendant la première est refusée', async () => {
    let answer;
    fakes = { 'plugin:updater|check': () => new Promise((r) => { answer = r; }), ota_check: () => ({ ready: false }) };
    const first = updater.checkForUpdates();
    await settle();
    await updater.checkForUpdates();
    answer(null);
    await first;
    assert.equal(named('plugin:updater|check').length, 1);
    assert.equal(named('ota_check').length, 1);
  });

  test('un exécutable proposé : pas d’ota_check, téléchargement et installation, prêt « binaire »', async () => {
    fakes = {
      'plugin:updater|check': () => offered(true),
      'plugin:updater|download_and_install': async ({ rid }) => {
        emit(updater.UPDATER_PROGRESS_EVENT, { event: 'Started', data: { contentLength: 1234 } });
        emit(updater.UPDATER_PROGRESS_EVENT, { event: 'Progress', data: { chunkLength: 1234 } });
        emit(updater.UPDATER_PROGRESS_EVENT, { event: 'Finished' });
        assert.equal(rid, 7);
        return null;
      },
      'plugin:resources|close': () => null,
    };
    updater.startUpdateSchedule();
    await updater.checkForUpdates();
    assert.equal(named('ota_check').length, 0);
    assert.deepEqual(logged('updater'), [
      'info Update available: 2.0.5, downloading…',
      'info Download started (1234 bytes)',
      'info Update 2.0.5 downloaded, ready to install',
    ]);
    assert.deepEqual(named('plugin:resources|close').map((c) => c.args), [{ rid: 7 }]);
    assert.equal(bannerText(), "v2.0.5 est prête — relancez pour l'appliquer.");
    assert.equal(updater.updateState().kind, 'binaire');
    assert.equal(updater.updateState().periodic, false);
    assert.equal(events.size, 0, 'plus d’écoute après l’installation');
  });

  test('la même version déjà prête n’est pas retéléchargée et garde son heure', async () => {
    fakes = {
      'plugin:updater|check': () => offered(false),
      'plugin:updater|download_and_install': () => {
        emit(updater.UPDATER_PROGRESS_EVENT, { event: 'Started', data: { contentLength: null } });
        return null;
      },
      'plugin:resources|close': () => null,
    };
    await updater.checkForUpdates();
    await advance(2 * HOUR);
    await updater.checkForUpdates();
    assert.equal(named('plugin:updater|download_and_install').length, 1);
    assert.equal(updater.updateState().readySince, START);
    assert.ok(logged('updater').includes('info Download started (? bytes)'));
  });

  test('les échecs : avertissement en ligne, info « (hors ligne) » sinon ; le proxy système n’est demandé qu’après une erreur réseau', async () => {
    const cases = [
      ['réseau, en ligne', 'error sending request for url (https://maj.test/latest.json)', true, 'warn canal binaire : vérification impossible', 1],
      ['réseau, hors ligne', 'dns error: failed to lookup address information', false, 'info canal binaire : vérification impossible (hors ligne)', 0],
      ['autre, en ligne', 'signature invalide', true, 'warn canal binaire : vérification impossible', 0],
    ];
    for (const [name, error, up, line, proxyAsked] of cases) {
      updater.resetUpdates();
      calls = [];
      nav.onLine = up;
      fakes = { 'plugin:updater|check': () => { throw error; }, updater_proxy_systeme: () => null };
      const before = log.tail(500).length;
      await updater.checkForUpdates();
      const lines = log.tail(500).slice(before).filter((r) => r.context === 'updater');
      assert.deepEqual(lines.map((r) => `${r.level} ${r.message}`), [line], name);
      assert.deepEqual(lines[0].extra, { error }, name);
      assert.equal(named('updater_proxy_systeme').length, proxyAsked, name);
      assert.equal(named('ota_check').length, 0, name);
    }
    updater.resetUpdates();
    nav.onLine = true;
    fakes = { 'plugin:updater|check': () => null, ota_check: () => { throw 'manifeste indisponible (HTTP 500)'; } };
    const before = log.tail(500).length;
    await updater.checkForUpdates();
    const last = log.tail(500).slice(before).filter((r) => r.context === 'updater');
    assert.deepEqual(last.map((r) => [r.level, r.message, r.extra]), [['warn', 'canal interface : vérification impossible', { error: 'manifeste indisponible (HTTP 500)' }]]);
  });

  test('un proxy système donné : une seconde vérification par lui, avec 60 s', async () => {
    let first = true;
    fakes = {
      'plugin:updater|check': () => {
        if (first) {
          first = false;
          throw 'error sending request';
        }
        return null;
      },
      updater_proxy_systeme: () => 'http://proxy.ecole.test:3128',
      ota_check: () => ({ ready: false }),
    };
    await updater.checkForUpdates();
    assert.deepEqual(named('plugin:updater|check').map((c) => c.args), [{}, { proxy: 'http://proxy.ecole.test:3128', timeout: 60000 }]);
    assert.equal(named('ota_check').length, 1);
  });

  test('isNetworkError', () => {
    const cases = [
      ['error sending request for url', 'check', true],
      ['DNS ERROR: x', 'check', true],
      ['Failed To Lookup Address Information', 'check', true],
      ['  error decoding response body ', 'download', true],
      ['error decoding response body', 'check', false],
      ['error decoding response body: eof', 'download', false],
      ['signature invalide: clé inconnue', 'download', false],
    ];
    for (const [text, phase, expected] of cases) assert.equal(updater.isNetworkError(text, phase), expected, text);
    assert.equal(updater.isNetworkError(new Error('error sending request')), true);
  });
});

describe('la relance et la mise à jour manuelle', () => {
  test('« Relancer maintenant » : sortie préparée puis relance ; un refus ou un échec remet le bouton', async () => {
    const cases = [
      ['sortie refusée', () => Promise.reject(new Error('La sortie est annulée. Une saisie ou une opération reste en attente.')), () => null, false],
      ['relance en échec', () => Promise.resolve({ release() { this.released = true; } }), () => { throw 'relance impossible'; }, true],
      ['aucun fournisseur', null, () => null, false],
    ];
    for (const [name, prepareExit, restart, releases] of cases) {
      updater.resetUpdates();
      clearServices();
      calls = [];
      let handle = null;
      if (prepareExit) provideServices({ prepareExit: async () => { handle = await prepareExit(); return handle; } });
      fakes = { ...bundleReady(true), 'plugin:process|restart': restart };
      await updater.checkForUpdates();
      const button = document.getElementById('updateInstallBtn');
      const before = log.tail(500).length;
      button.click();
      if (prepareExit) assert.deepEqual([button.disabled, button.textContent], [true, 'Relance…'], name);
      await settle();
      const lines = log.tail(500).slice(before).filter((r) => r.context === 'updater.relaunch').map((r) => `${r.level} ${r.message}`);
      assert.deepEqual(lines, ['warn relance différée'], name);
      assert.equal(button.disabled, false, name);
      assert.equal(button.textContent, 'Relancer maintenant', name);
      assert.equal(Boolean(handle?.released), releases, name);
      assert.equal(named('plugin:process|restart').length, prepareExit && releases ? 1 : 0, name);
    }
    updater.resetUpdates();
    calls = [];
    provideServices({ prepareExit: async () => () => {} });
    fakes = { ...bundleReady(true), 'plugin:process|restart': () => null };
    await updater.checkForUpdates();
    document.getElementById('updateInstallBtn').click();
    await settle();
    assert.equal(named('plugin:process|restart').length, 1);
    assert.equal(document.getElementById('updateInstallBtn').textContent, 'Relance…');
  });

  test('exécutable urgent non installable : la bannière manuelle, sauf erreur réseau ; « Mettre à jour » ouvre la page de téléchargement', async () => {
    const failing = (error) => ({
      'plugin:updater|check': () => offered(true),
      'plugin:updater|download_and_install': () => { throw error; },
      'plugin:resources|close': () => null,
      updater_proxy_systeme: () => null,
      updater_installation: () => ({ download: 'linux-x86_64', source: null }),
      'plugin:opener|open_url': () => null,
    });
    fakes = failing('error decoding response body');
    await updater.checkForUpdates();
    assert.equal(banner(), null, 'erreur réseau : pas de bannière');
    assert.ok(logged('updater').includes('error mise à jour : téléchargement ou installation impossible'));

    updater.resetUpdates();
    fakes = failing("Impossible d'écrire la nouvelle version : dossier en lecture seule");
    await updater.checkForUpdates();
    assert.equal(banner().getAttribute('role'), 'status');
    assert.equal(banner().getAttribute('aria-live'), 'polite');
    assert.equal(bannerText(), 'La mise à jour automatique a échoué. Vous pouvez la faire manuellement.');
    assert.equal(updater.updateState().ready, false);
    const button = document.getElementById('updateInstallBtn');
    assert.equal(button.textContent, 'Mettre à jour');
    button.click();
    assert.equal(button.disabled, true);
    await settle();
    assert.equal(bannerText(), 'Après le téléchargement, fermez Vantrel puis remplacez l’application par la nouvelle version.');
    assert.deepEqual(named('plugin:opener|open_url').map((c) => c.args.url), ['https://site.test/admin/track-download.php?os=linux-x86_64&src=app-updater']);
    assert.equal(button.disabled, false);

    // An unknown installation kind is guessed from the platform; the next check without an
    // update removes the manual banner.
    fakes.updater_installation = () => ({ download: 'amiga-68k', source: null });
    nav.platform = 'Win32';
    button.click();
    await settle();
    assert.equal(named('plugin:opener|open_url').at(-1).args.url, 'https://site.test/admin/track-download.php?os=windows-x86_64&src=app-updater');
    fakes['plugin:updater|check'] = () => null;
    fakes.ota_check = () => ({ ready: false });
    await updater.checkForUpdates();
    assert.equal(banner(), null);
  });
});
