// The product web service's client and the start's announcement, against the HTTPS test
// server reached through the test variant: what the server receives, and the failures that
// come back as the caller's value, never thrown.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startHttpsServer } from '../support/peers/peers.mjs';
import { launch, TEST_APP } from './harness.mjs';

const PRODUCT = new URL(process.env.VANTREL_WEB_SERVICE_ORIGIN).hostname;
const UPDATE = new URL(process.env.VANTREL_UPDATE_ORIGIN).hostname;
const ANNOUNCEMENT = '/announcements/current.json';
const announcement = (fields) => JSON.stringify({ announcement: { id: 'rentree-2026', revision: 1, message: 'Bienvenue dans la nouvelle version', ...fields } });

describe('le service web du produit', () => {
  let work;
  let server;
  let app;
  let routesFile;
  const routes = (list) => writeFileSync(routesFile, JSON.stringify(list));
  const requests = () => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  async function landed(path, count) {
    const deadline = Date.now() + 30000;
    while (requests().filter((r) => r.path === path).length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => setTimeout(r, 500));
  }
  // One announcement check in the page: whether a banner shows.
  const check = () => app.probe(async ({ notices }) => {
    document.getElementById('userAnnouncementBanner')?.remove();
    const shown = await notices.checkAnnouncement();
    return { shown, banner: document.getElementById('userAnnouncementBanner')?.querySelector('.update-banner-text')?.textContent ?? null };
  });

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-service-'));
    routesFile = join(work, 'routes.json');
    routes([{ path: ANNOUNCEMENT, body: announcement({}) }]);
    server = await startHttpsServer({ work: join(work, 'peer'), routes: routesFile, hosts: [PRODUCT, UPDATE] });
    const at = `=127.0.0.1:${server.info.port}`;
    app = await launch({ app: TEST_APP, env: { VANTREL_TEST_CA: server.info.ca, VANTREL_TEST_HOSTS: `${PRODUCT}${at},${UPDATE}${at}` } });
    assert.equal(await app.ready(), 'ready');
  });
  after(async () => {
    await app?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('montre l’annonce du démarrage ; fermée, elle ne revient qu’à la révision suivante', async () => {
    const banner = await app.waitFor(() => document.querySelector('#userAnnouncementBanner .update-banner-text')?.textContent, { timeout: 30000 });
    assert.equal(banner, 'Bienvenue dans la nouvelle version');
    await app.run(() => document.querySelector('#userAnnouncementBanner .update-banner-close').click());
    const stored = await app.probe(async ({ db }) => {
      await new Promise((r) => setTimeout(r, 400));
      db.clearSettingCache('dismissed_user_announcement');
      return { key: await db.setting('dismissed_user_announcement'), banner: Boolean(document.getElementById('userAnnouncementBanner')) };
    });
    assert.deepEqual(stored, { key: 'rentree-2026:1', banner: false });
    // The next start shows nothing.
    const before = requests().filter((r) => r.path === ANNOUNCEMENT).length;
    assert.equal(await app.reload(), 'ready');
    await landed(ANNOUNCEMENT, before + 1);
    assert.equal(await app.run(() => Boolean(document.getElementById('userAnnouncementBanner'))), false);
    routes([{ path: ANNOUNCEMENT, body: announcement({ revision: 2 }) }]);
    assert.deepEqual(await check(), { shown: true, banner: 'Bienvenue dans la nouvelle version' });
  });

  it('ne montre rien pour une annonce mal formée, une panne du serveur ou un serveur arrêté', async () => {
    const cases = [
      ['identifiant de 7 caractères', { path: ANNOUNCEMENT, body: announcement({ id: 'rentree', revision: 9 }) }],
      ['message de 1 201 caractères', { path: ANNOUNCEMENT, body: announcement({ revision: 9, message: 'x'.repeat(1201) }) }],
      ['réponse qui n’est pas du JSON', { path: ANNOUNCEMENT, body: '<html>maintenance</html>' }],
      ['erreur 500', { path: ANNOUNCEMENT, status: 500, body: announcement({ revision: 9 }) }],
    ];
    for (const [name, route] of cases) {
      routes([route]);
      assert.deepEqual(await check(), { shown: false, banner: null }, name);
    }
  });

  it('le client envoie du JSON en texte brut et rend la valeur d’échec de l’appelant, sans jamais lever', async () => {
    routes([
      { method: 'POST', path: '/admin/track-event.php', status: 204 },
      { method: 'POST', path: '/admin/dept-form-notifications.php', status: 500, body: '{}' },
      { method: 'POST', path: '/admin/support-submit.php', status: 429, body: '{"ok":true}' },
      { path: '/blog/latest.json', body: 'pas du json' },
      { method: 'POST', path: '/admin/meteo.php', body: '{"ok":false,"code":"ville_inconnue"}' },
      { path: ANNOUNCEMENT, delay_ms: 6000, body: announcement({ revision: 20 }) },
    ]);
    const out = await app.probe(async ({ productService }) => {
      const failure = { echec: true };
      const call = async (name, options = {}) => {
        try {
          return await productService.callProductService(name, { failure, ...options });
        } catch (err) {
          return { levee: String(err) };
        }
      };
      const started = performance.now();
      const timedOut = await call('announcement', { timeoutMs: 1000 });
      const elapsed = performance.now() - started;
      return {
        sent: await call('trackEvent', { body: { evenement: 'ouverture', école: 'Les Tilleuls' } }),
        server500: await call('deptFormNotifications', { body: { install_id: 'x' } }),
        tooMany: await call('supportSubmit', { body: {} }),
        notJson: await call('blog'),
        notOk: await call('weather', { body: { ville: 'Lyon', cp: '69001' } }),
        timedOut,
        withinTimeOut: elapsed < 5000,
        url: productService.productServiceUrl('schoolRecord', { id: '../0750001A/x' }),
        search: productService.productServiceUrl('schoolSearch', { slug: 'saint-étienne/..' }),
      };
    });
    assert.deepEqual(out.sent, { ok: true, status: 204 });
    for (const key of ['server500', 'tooMany', 'notJson', 'notOk', 'timedOut']) assert.deepEqual(out[key], { echec: true }, key);
    assert.equal(out.withinTimeOut, true);
    const origin = process.env.VANTREL_WEB_SERVICE_ORIGIN.replace(/\/+$/, '');
    assert.equal(out.url, `${origin}/annuaire/%2E%2E%2F0750001A%2Fx.json`);
    assert.equal(out.search, `${origin}/annuaire/recherche/saint-%C3%A9tienne%2F%2E%2E.json`);
    // The start's own technical events go to the same path: the test's post is the one with its body.
    const post = requests().find((r) => r.path === '/admin/track-event.php' && r.body.includes('ouverture'));
    assert.equal(post.method, 'POST');
    const header = (name) => Object.entries(post.headers).find(([k]) => k.toLowerCase() === name)?.[1];
    assert.equal(header('content-type'), 'text/plain;charset=UTF-8');
    assert.deepEqual(JSON.parse(post.body), { evenement: 'ouverture', école: 'Les Tilleuls' });
  });

  it('un serveur arrêté ne donne rien non plus', async () => {
    await server.stop();
    server = null;
    assert.deepEqual(await check(), { shown: false, banner: null });
  });
});
