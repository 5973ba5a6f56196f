// The first run in the real window on a fresh home. The web view fetches the directory
// itself and reaches no configured host, so the page's directory fetch is handed to the
// relay, which the test variant sends to the HTTPS test server: its requests are what the
// page asked. Then the server stopped, the typed form, and the help buoy's context.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startHttpsServer } from '../support/peers/peers.mjs';
import { launch, TEST_APP } from './harness.mjs';

const PRODUCT = new URL(process.env.VANTREL_WEB_SERVICE_ORIGIN).hostname;
const SEARCH = '/annuaire/recherche/tilleuls.json';
const TILLEULS = {
  uai: '0751234A', nom: 'École des Tilleuls', commune: 'Paris', code_postal: '75005', adresse: '3 rue des Tilleuls',
  telephone: '0143251234', mail: 'ce.0751234a@ac-paris.fr', circonscription: 'Paris 5e', code_circonscription: '0751',
};
const ACCEPT = ['/admin/track-presence.php', '/admin/track-event.php', '/admin/track-usage.php'].map((path) => ({ method: 'POST', path, status: 204 }));

describe('le premier lancement dans la vraie fenêtre', () => {
  let work;
  let server;
  let app;
  let dbFile;
  const requests = (prefix) => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l)).filter((r) => r.path.startsWith(prefix)).map((r) => r.path);
  const sql = (query) => execFileSync('sqlite3', [dbFile, query], { encoding: 'utf8' }).trim();
  const typeIn = (id, value) => app.run((fieldId, text) => {
    const el = document.getElementById(fieldId);
    el.focus();
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, id, value);
  const textOf = (selector) => app.run((s) => document.querySelector(s)?.textContent.replace(/\s+/g, ' ').trim() ?? null, selector);
  const click = (selector) => app.run((s) => document.querySelector(s).click(), selector);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-onboarding-'));
    writeFileSync(join(work, 'routes.json'), JSON.stringify([...ACCEPT,
      { path: SEARCH, body: JSON.stringify({ ok: true, source: 'live', total: 1, tronque: false, resultats: [TILLEULS] }) }]));
    server = await startHttpsServer({ work: join(work, 'peer'), routes: join(work, 'routes.json'), hosts: [PRODUCT] });
    app = await launch({ app: TEST_APP, firstRun: true, env: { VANTREL_TEST_CA: server.info.ca, VANTREL_TEST_HOSTS: `${PRODUCT}=127.0.0.1:${server.info.port}` } });
    assert.equal(await app.ready(), 'ready');
    dbFile = (await app.probe(async ({ db }) => (await db.initDb()).path)).replace(/^sqlite:/, '');
    // The page's own fetch of the directory cannot reach the test server: the relay carries it.
    await app.probe(({ productService, relay }) => {
      relay.configureRelayFetch({ fetch: () => Promise.reject(new TypeError('Failed to fetch')) });
      productService.configureProductService({ fetch: (url, init) => relay.relayFetch(url, init) });
    });
  });
  after(async () => {
    await app?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('bienvenue, la recherche « tilleuls », la fiche remplie et la fin', async () => {
    await app.waitFor(() => document.getElementById('onboardingOverlay')?.classList.contains('is-open'), { timeout: 30000 });
    assert.equal(await textOf('#onbWelcomeTitle'), 'Bienvenue dans Vantrel');
    assert.equal(await app.run(() => document.querySelector('.app').getAttribute('aria-hidden')), 'true');
    await app.probe(async ({ db }) => { await db.setSetting(await db.initDb(), 'install_date', '2025-09-01'); db.clearSettingCache(); });
    await click('#onbNext');
    await app.waitFor(() => document.getElementById('onbSchoolTitle'));
    assert.equal(await textOf('#onbSchoolTitle'), 'Quelle école dirigez-vous ?');

    await typeIn('onbSchoolSearch', 'ti');
    await typeIn('onbSchoolSearch', 'tilleuls');
    await app.waitFor(() => document.getElementById('onbSearchStatus')?.textContent === '1 école trouvée', { timeout: 30000 });
    await typeIn('onbSchoolSearch', 'ti');
    await typeIn('onbSchoolSearch', 'tilleuls');
    assert.equal(await textOf('#onbSearchStatus'), '1 école trouvée', 'la même recherche vient du cache');
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(requests('/annuaire/'), [SEARCH]);

    await click('#onbSchoolResults [data-index="0"]');
    assert.match(await textOf('#onbSchoolCard'), /École sélectionnée École des Tilleuls 3 rue des Tilleuls 75005 Paris 01 43 25 12 34 ce\.0751234a@ac-paris\.fr/);

    // The buoy during the first run: the step and the address of the form.
    await click('#helpBuoy');
    await app.waitFor(() => document.getElementById('supportContext'), { timeout: 15000 });
    assert.equal(await textOf('#supportContext'), 'École : École des Tilleuls · Étape en cours : Votre école');
    assert.equal(await app.run(() => document.getElementById('supportEmail').value), 'ce.0751234a@ac-paris.fr');
    await app.run(() => document.querySelector('#ep-support-modal .ep-modal-close').click());
    await app.waitFor(() => !document.querySelector('#ep-support-modal.show'));

    await click('#onbNext');
    const title = await app.waitFor(() => document.getElementById('presTitle')?.textContent, { timeout: 30000 });
    assert.equal(title, 'Bienvenue à l’École des Tilleuls');
    assert.equal(sql("SELECT group_concat(key || '=' || value, ' ') FROM (SELECT key, value FROM settings WHERE key IN ('school_rne', 'school_name', 'school_city', 'first_run_completed', 'install_date', 'school_department') ORDER BY key)"),
      'first_run_completed=1 install_date=2025-09-01 school_city=Paris school_department=75 school_name=École des Tilleuls school_rne=0751234A');
    await click('#presSkip');
    await app.waitFor(() => !document.getElementById('onboardingOverlay').classList.contains('is-open'), { timeout: 30000 });
    assert.equal(await app.run(() => document.querySelector('.app').hasAttribute('aria-hidden')), false);

    // The buoy on the pupils tab.
    await app.probe(({ shell }) => shell.switchTab('school'));
    await click('#helpBuoy');
    await app.waitFor(() => document.getElementById('supportContext'), { timeout: 15000 });
    assert.equal(await textOf('#supportContext'), 'École : École des Tilleuls · Écran ouvert : Élèves');
    await app.run(() => document.querySelector('#ep-support-modal .ep-modal-close').click());
  });

  it('serveur arrêté : l’annuaire injoignable, la fiche tapée suffit', async () => {
    await server.stop();
    server = { stop: async () => {}, info: server.info };
    await app.probe(async ({ db, onboarding }) => {
      await db.setSetting(await db.initDb(), 'first_run_completed', '0');
      db.clearSettingCache();
      await onboarding.showOnboardingWizard({ welcome: false });
    });
    await app.waitFor(() => document.getElementById('onbSchoolSearch'));
    await typeIn('onbSchoolSearch', 'filaos');
    const failed = await app.waitFor(() => {
      const t = document.getElementById('onbSearchStatus')?.textContent ?? '';
      return t.includes('injoignable') && t;
    }, { timeout: 40000 });
    assert.equal(failed, "L'annuaire est momentanément injoignable. Vous pouvez saisir votre école à la main juste en dessous.");
    await click('#onbSearchBlock > [data-onb="manual"]');
    await typeIn('onbSchoolRne', '9741234B');
    const hint = await app.waitFor(() => {
      const t = document.getElementById('onbAnnuaireHint')?.textContent ?? '';
      return t.startsWith("La recherche dans l'annuaire n'a pas abouti") && t;
    }, { timeout: 40000 });
    assert.match(hint, /^La recherche dans l'annuaire n'a pas abouti : /);
    await typeIn('onbSchoolName', 'École Les Filaos');
    await typeIn('onbSchoolCity', 'Saint-Pierre');
    await typeIn('onbSchoolPostal', '97411');
    assert.equal(await app.run(() => document.getElementById('onbNext').disabled), false);
    await click('#onbNext');
    await app.waitFor(() => document.getElementById('presTitle'), { timeout: 30000 });
    assert.equal(sql("SELECT group_concat(value, ' ') FROM (SELECT value FROM settings WHERE key IN ('school_rne', 'school_name', 'school_city', 'school_department', 'first_run_completed') ORDER BY key)"),
      '1 Saint-Pierre 974 École Les Filaos 9741234B');
    await click('#presSkip');
    await app.waitFor(() => !document.getElementById('onboardingOverlay').classList.contains('is-open'), { timeout: 30000 });
  });
});
