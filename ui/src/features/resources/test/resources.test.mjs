// The resources workspace: the blog feed against the HTTPS test server (nine cards, posts
// without slug skipped, excerpts cut after a whole word, the cache), a broken image giving the
// placeholder, late answers dropped, and the occupation-code finder mounted once.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { startServiceServer } from '../../home/test/serviceServer.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
for (const name of ['window', 'document', 'CustomEvent', 'Event', 'localStorage', 'HTMLElement']) {
  globalThis[name] = name === 'window' ? window : window[name];
}
const { state } = await import('../../../core/state.js');
const { configureCommands } = await import('../../../core/commands.js');
const { blogCardsFrom, blogExcerpt, BLOG_CACHE_KEY, fetchBlogCards } = await import('../blog.js');
const { mountRessources } = await import('../view.js');
const { RESOURCE_CARDS } = await import('../cards.js');

let service;
let site;
const routes = (list) => service.routes(list);
const blogRequests = () => service.received('/blog/latest.json').length;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const posts = (n) => Array.from({ length: n }, (_, i) => ({ title: `Article ${i + 1}`, slug: `article-${i + 1}`, excerpt: `Résumé ${i + 1}`, date: '2026-12-01', hero_image: '', hero_alt: '' }));
const opened = [];

before(async () => {
  service = await startServiceServer();
  site = service.site;
  configureCommands({ invoke: async (cmd, args) => { opened.push([cmd, args]); return null; } });
});
after(async () => {
  await service?.done();
});
beforeEach(() => {
  localStorage.clear();
  state.selectedRessource = undefined;
  opened.length = 0;
  document.body.innerHTML = '<section id="ressourcesOverlay"></section>';
});

describe('le fil du blog', () => {
  test('12 articles en donnent 9 ; sans slug ou sans titre, sautés ; adresses et images', async () => {
    const list = [{ title: 'Sans slug', slug: '' }, { slug: 'sans-titre' }, ...posts(12)];
    list[2].hero_image = 'images/a.jpg';
    list[3].hero_image = 'HTTP://exemple.fr/b.png';
    list[4].hero_alt = 'Une cour';
    routes([{ path: '/blog/latest.json', body: JSON.stringify(list) }]);
    const cards = await fetchBlogCards();
    assert.equal(cards.length, 9);
    assert.deepEqual(cards.map((c) => c.title).slice(0, 3), ['Article 1', 'Article 2', 'Article 3']);
    assert.deepEqual(cards.slice(0, 3).map((c) => [c.url, c.hero, c.alt]), [
      [`${site}/blog/article-1.html`, `${site}/images/a.jpg`, 'Article 1'],
      [`${site}/blog/article-2.html`, 'HTTP://exemple.fr/b.png', 'Article 2'],
      [`${site}/blog/article-3.html`, '', 'Une cour'],
    ]);
    assert.equal(JSON.parse(localStorage.getItem(BLOG_CACHE_KEY)).items.length, 9);
  });

  test('extraits : court gardé, 250 caractères coupés après un mot entier, vide', () => {
    const long = `${'mot '.repeat(49)}anticonstitutionnellement ${'x'.repeat(20)}`.padEnd(250, 'y');
    const cut = blogExcerpt(long);
    assert.ok(cut.endsWith('mot…'), cut.slice(-20));
    assert.ok(cut.length <= 201);
    assert.equal(blogExcerpt(`${'a'.repeat(199)} bb`), `${'a'.repeat(199)}…`);
    assert.equal(blogExcerpt(`${'a'.repeat(200)} b`), `${'a'.repeat(200)}…`);
    assert.equal(blogExcerpt('  un\n\ttexte   court '), 'un texte court');
    assert.equal(blogExcerpt(''), "Lire l'article");
    assert.equal(blogCardsFrom({ not: 'a list' }), null);
  });

  test('un fil en échec laisse les cartes : pas du JSON, 500, une seule requête à la fois', async () => {
    for (const route of [{ body: 'pas du json' }, { status: 500, body: JSON.stringify(posts(2)) }]) {
      routes([{ path: '/blog/latest.json', ...route }]);
      assert.equal(await fetchBlogCards(), null);
    }
    routes([{ path: '/blog/latest.json', body: JSON.stringify(posts(2)), delay_ms: 200 }]);
    const before = blogRequests();
    const [a, b] = await Promise.all([fetchBlogCards(), fetchBlogCards()]);
    assert.equal(a, b);
    assert.equal(blogRequests(), before + 1);
  });
});

describe('la vue Ressources', () => {
  const host = () => document.getElementById('ressourcesOverlay');

  test('le rail par groupes, la carte retenue, le site ouvert dans le navigateur', async () => {
    const view = mountRessources(host());
    await view.ready;
    assert.deepEqual([...host().querySelectorAll('.filter-section-label')].map((l) => l.textContent), ['Au quotidien', 'Textes officiels', 'Pédagogie', 'Outils numériques']);
    assert.equal(host().querySelector('[aria-current="page"]').dataset.ressource, 'arena');
    assert.equal(host().querySelector('#ressourceHeader-title').textContent, 'Arena');
    assert.equal(host().querySelectorAll('.ressource-link').length, 4);
    host().querySelector('[data-ressource="programmes"]').click();
    await sleep(10);
    assert.deepEqual([...host().querySelectorAll('.ressource-section h2')].map((h) => h.textContent), RESOURCE_CARDS.find((c) => c.id === 'programmes').sections.map((s) => s.title));
    assert.equal(state.selectedRessource, 'programmes');
    host().querySelector('[data-qz-v2-command="open-site"]').click();
    host().querySelector('.ressource-link').click();
    await sleep(10);
    assert.deepEqual(opened.map(([cmd, args]) => [cmd, args.url]), [['plugin:opener|open_url', 'https://eduscol.education.gouv.fr/'], ['plugin:opener|open_url', 'https://eduscol.education.gouv.fr/']]);
  });

  test('sans cache, les six articles intégrés puis ceux du fil ; une image qui ne charge pas devient la vignette', async () => {
    const list = posts(3);
    list[0].hero_image = 'http://exemple.fr/photo.jpg';
    routes([{ path: '/blog/latest.json', body: JSON.stringify(list), delay_ms: 300 }]);
    state.selectedRessource = 'blog-vantrel';
    const view = mountRessources(host());
    await sleep(50);
    assert.equal(host().querySelectorAll('.blog-card').length, 6);
    await view.ready;
    const cards = host().querySelectorAll('.blog-card');
    assert.equal(cards.length, 3);
    const img = cards[0].querySelector('img[data-blog-image]');
    assert.equal(img.getAttribute('src'), 'http://exemple.fr/photo.jpg');
    img.dispatchEvent(new window.Event('error'));
    assert.equal(cards[0].querySelector('img'), null);
    assert.ok(cards[0].querySelector('.blog-card__placeholder'));
  });

  test('quitter le blog avant la réponse du fil laisse l’autre page intacte', async () => {
    routes([{ path: '/blog/latest.json', body: JSON.stringify(posts(4)), delay_ms: 300 }]);
    state.selectedRessource = 'blog-vantrel';
    const view = mountRessources(host());
    await sleep(20);
    const other = view.select('boen');
    await Promise.all([view.ready, other]);
    assert.equal(host().querySelector('#ressourceHeader-title').textContent, 'BOEN');
    assert.equal(host().querySelectorAll('.blog-card').length, 0);
    assert.equal(host().querySelectorAll('.ressource-link').length, 3);
  });

  test('le dictionnaire des métiers : deux sélections rapides le montent une fois ; en échec, le texte', async () => {
    const mounts = [];
    const loadFinder = async () => {
      await sleep(50);
      return { mountPcsOnde: (el) => { mounts.push(el); el.textContent = 'outil'; } };
    };
    const view = mountRessources(host(), { loadFinder });
    await view.ready;
    await Promise.all([view.select('pcs-onde'), view.select('pcs-onde')]);
    assert.equal(mounts.length, 1);
    assert.equal(host().querySelector('.ressources-detail').textContent, 'outil');
    assert.equal(host().querySelector('[data-qz-v2-command="open-site"]'), null);
    const failing = mountRessources(host(), { loadFinder: async () => { throw new Error('absent'); } });
    await failing.ready;
    assert.equal(host().querySelector('.ressources-detail').textContent, 'Le dictionnaire n’a pas pu être chargé. Sélectionnez à nouveau la ressource pour réessayer.');
  });
});
