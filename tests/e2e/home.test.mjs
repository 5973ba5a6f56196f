// The home and the resources in the real window, against the HTTPS test server reached
// through the test variant: a configured new school's home with its weather (asked once an
// hour, its refusals, the server stopped), and the blog's articles with an image the page's
// policy refuses shown as the placeholder.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startHttpsServer } from '../support/peers/peers.mjs';
import { launch, TEST_APP } from './harness.mjs';

const PRODUCT = new URL(process.env.VANTREL_WEB_SERVICE_ORIGIN).hostname;
const METEO = '/admin/meteo.php';
const BLOG = '/blog/latest.json';
const MEASURE = { method: 'POST', path: METEO, body: JSON.stringify({ ok: true, temp: 12.4, label: 'nuageux', icon: '03d', ville: 'Lyon', lat: 45.76, lon: 4.84 }) };
const posts = Array.from({ length: 12 }, (_, i) => ({
  title: `Article ${i + 1}`, slug: i === 1 ? '' : `article-${i + 1}`, date: '2026-12-01', hero_alt: '',
  excerpt: i === 0 ? `${'procédure '.repeat(25)}fin` : `Résumé ${i + 1}`,
  hero_image: i === 0 ? 'http://images.exemple.fr/cour.jpg' : '',
}));

describe('l’accueil dans la vraie fenêtre', () => {
  let work;
  let server;
  let app;
  let routesFile;
  const routes = (list) => writeFileSync(routesFile, JSON.stringify(list));
  const requests = (path) => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.path === path);
  // The weather of Lyon through a loader of its own (a fresh page's), stored entry as given.
  const weather = (entry) => app.probe(async ({ homeWeather }, stored) => {
    if (stored) localStorage.setItem(homeWeather.WEATHER_STORAGE_KEY, JSON.stringify(stored));
    else localStorage.removeItem(homeWeather.WEATHER_STORAGE_KEY);
    const answer = await homeWeather.createWeatherLoader().load({ city: 'Lyon', postalCode: '69001' });
    return { nom: answer.nom, html: homeWeather.weatherHtml(answer).replace(/<svg[\s\S]*?<\/svg>/, '').replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim() };
  }, entry);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-home-'));
    routesFile = join(work, 'routes.json');
    routes([MEASURE, { path: BLOG, body: JSON.stringify(posts) }]);
    server = await startHttpsServer({ work: join(work, 'peer'), routes: routesFile, hosts: [PRODUCT] });
    app = await launch({ app: TEST_APP, env: { VANTREL_TEST_CA: server.info.ca, VANTREL_TEST_HOSTS: `${PRODUCT}=127.0.0.1:${server.info.port}` } });
    assert.equal(await app.ready(), 'ready');
  });
  after(async () => {
    await app?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('une école neuve configurée : héros, temps gagné, tâches et journée ; la météo demandée une fois', async () => {
    const shown = await app.probe(async ({ api, db, home, homeHero }) => {
      await api.apiPost('api.php', { action: 'settings_set', items: { school_name: 'École des Tilleuls', school_city: 'Lyon', school_postal_code: '69001', director_name: 'DUPONT Marie' } });
      db.clearSettingCache();
      localStorage.clear();
      await home.renderHome();
      const page = document.getElementById('mailBody');
      return {
        cards: [...page.querySelectorAll('[data-card]')].map((c) => c.dataset.card),
        greeting: page.querySelector('[data-hero-greeting]').textContent,
        expected: `${homeHero.greetingFor(new Date(), 'Marie')} !`,
        school: page.querySelector('[data-hero-school]').textContent,
        timeSaved: page.querySelector('[data-temps="week"]')?.textContent,
        weather: page.querySelector('[data-weather]').dataset.state,
        weatherText: page.querySelector('[data-weather]').textContent,
        tooltip: page.querySelector('[data-weather]').title,
      };
    });
    assert.deepEqual(shown.cards, ['late', 'journee']);
    assert.equal(shown.greeting, shown.expected);
    assert.equal(shown.school, 'École des Tilleuls — Lyon');
    assert.equal(shown.timeSaved, '0 min');
    assert.equal(shown.weather, 'mesure');
    assert.match(shown.weatherText, /12°\s*Nuageux/);
    assert.equal(shown.tooltip, 'Lyon — données OpenWeather');
    assert.deepEqual(JSON.parse(requests(METEO).at(-1).body), { ville: 'Lyon', cp: '69001' });
    const asked = requests(METEO).length;
    const again = await app.probe(async ({ home }) => {
      await home.renderHome();
      return document.querySelector('#mailBody [data-weather]').dataset.state;
    });
    assert.equal(again, 'mesure');
    assert.equal(requests(METEO).length, asked, 'rien de renvoyé dans l’heure');
  });

  it('les refus du service météo', async () => {
    routes([{ method: 'POST', path: METEO, status: 429, body: '{"ok":false}' }]);
    assert.deepEqual(await weather(null), { nom: 'quota', html: 'Météo en attente' });
    routes([{ method: 'POST', path: METEO, body: '{"ok":false,"code":"commune_introuvable"}' }]);
    assert.deepEqual(await weather(null), { nom: 'commune-inconnue', html: 'Commune non reconnue' });
  });

  it('Ressources : neuf articles du fil, l’extrait coupé, l’image refusée remplacée par la vignette', async () => {
    routes([{ path: BLOG, body: JSON.stringify(posts) }]);
    await app.probe(async ({ shell, state }) => {
      state.state.selectedRessource = 'blog-vantrel';
      await shell.switchTab('ressources', { waitForRender: true });
    });
    const blog = await app.waitFor(() => {
      const cards = [...document.querySelectorAll('#ressourcesOverlay .blog-card')];
      if (cards.length !== 9 || cards[0].querySelector('img')) return false;
      return {
        titles: cards.map((c) => c.querySelector('.blog-card__title').textContent),
        excerpt: cards[0].querySelector('.blog-card__excerpt').textContent,
        placeholder: Boolean(cards[0].querySelector('.blog-card__placeholder')),
      };
    }, { timeout: 30000 });
    assert.deepEqual(blog.titles, ['Article 1', ...Array.from({ length: 8 }, (_, i) => `Article ${i + 3}`)]);
    assert.ok(blog.excerpt.endsWith('procédure…'), blog.excerpt);
    assert.equal(blog.placeholder, true);
    await app.probe(({ shell }) => shell.switchTab('accueil', { waitForRender: true }));
  });

  it('serveur arrêté : « Hors ligne », ou « Dernière mesure connue » dans les 18 h', async () => {
    await server.stop();
    const old = (hours) => ({ key: '69001|lyon', at: Date.now() - hours * 3600000, data: { temp: 9, label: 'Pluie', icon: 'rain', code: '10d', city: 'Lyon', stale: false, lat: null, lon: null } });
    assert.deepEqual(await weather(old(2)), { nom: 'mesure-datee', html: '9° Dernière mesure connue' });
    assert.deepEqual(await weather(old(19)), { nom: 'hors-ligne', html: 'Hors ligne' });
  });
});
