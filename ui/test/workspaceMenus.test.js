import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { refusal } from './support/refusal.js';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const kit = await import('../src/shared/kit/workspace/workspace.js');
const { menuHtml, bindMenu, disclosureHtml, bindDisclosureMotion, documentWorkshopHtml, DOCUMENT_PREVIEWS, studentHeroHtml, workspaceSectionHtml } = kit;

afterEach(() => {
  document.body.innerHTML = '';
});

test('invalid presentation options are refused with their French messages', () => {
  const cases = [
    [() => menuHtml({ appearance: 'loud' }), 'Apparence de déclencheur de menu inconnue'],
    [() => menuHtml({ align: 'center' }), 'Alignement du menu inconnu'],
    [() => menuHtml({ variant: 'grid' }), 'Variante du menu inconnue'],
    [() => menuHtml({ items: [{ id: 'x', label: 'X', href: 'javascript:alert(1)' }] }), 'Adresse non autorisée dans l’attribut href'],
    [() => documentWorkshopHtml({ layout: 'carousel' }), 'Présentation de documents inconnue : carousel'],
    [() => documentWorkshopHtml({ layout: 'gallery', offers: [{ title: 'A', preview: 'poster' }] }), 'Aperçu de document inconnu'],
    [() => documentWorkshopHtml({ feature: { title: 'A', preview: 'toString' } }), 'Aperçu de document inconnu'],
    [() => studentHeroHtml({ appearance: 'banner' }), 'Apparence d’identité inconnue'],
    [() => workspaceSectionHtml({ dataAttributes: { onclick: 'x' } }), 'Attribut de données non autorisé : onclick'],
    [() => documentWorkshopHtml({ layout: 'gallery', offers: [{ title: 'A', attributesHtml: 'onclick="x"' }] }), 'Attribut de présentation ou événement inline interdit'],
    [() => menuHtml({ appearance: 'quiet', align: 'container-start', variant: 'inline-choice' }), 'accepté'],
  ];
  for (const [build, expected] of cases) assert.equal(refusal(build), expected);
});

test('document offers are named by title and action; an unavailable one is disabled and explains itself', () => {
  const offers = DOCUMENT_PREVIEWS.map((preview, i) => ({ title: `Doc ${i}`, description: 'Prêt', actionLabel: 'Créer', preview }));
  offers.push({ title: 'Attestation', description: 'Jamais vu', actionLabel: 'Créer', unavailable: 'Renseignez d’abord la classe', attributesHtml: 'data-act="attestation"' });
  document.body.innerHTML = documentWorkshopHtml({ title: 'Documents', layout: 'gallery', offers, attachedHtml: '<p id="joint">x</p>' });
  const tiles = [...document.querySelectorAll('.qz-document-workshop__gallery .qz-document-workshop__tile')];
  assert.equal(tiles.length, 11);
  assert.equal(document.querySelectorAll('.qz-document-workshop__gallery svg.qz-doc-preview').length, 10);
  assert.equal(tiles[0].getAttribute('aria-label'), 'Doc 0, Créer');
  const off = tiles.at(-1);
  assert.deepEqual(
    [off.getAttribute('aria-label'), off.getAttribute('aria-disabled'), off.dataset.qzTooltip, off.dataset.act, off.querySelector('.qz-document-workshop__description').textContent, off.querySelector('.qz-document-workshop__action').textContent],
    ['Attestation, Indisponible', 'true', 'Renseignez d’abord la classe', 'attestation', 'Renseignez d’abord la classe', 'Indisponible'],
  );
  assert.ok(document.getElementById('joint'));

  document.body.innerHTML = documentWorkshopHtml({
    title: 'Documents',
    showHeading: false,
    feature: { title: 'Courrier', description: 'Aux familles', actionLabel: 'Rédiger', iconHtml: '<span class="ico"></span>' },
    mainGroup: { title: 'Courants', offers: [{ title: 'Certificat', actionLabel: 'Créer' }] },
    groups: [{ title: 'Autres', offers: [{ title: 'Fiche', actionLabel: 'Ouvrir', unavailable: 'Bientôt' }] }],
  });
  assert.equal(document.querySelector('.qz-v2-section-heading'), null);
  const card = document.querySelector('.qz-document-workshop__feature-card');
  assert.equal(card.querySelector('.btn.primary').getAttribute('aria-label'), 'Courrier, Rédiger');
  assert.ok(card.querySelector('.qz-document-workshop__paper .ico'));
  assert.deepEqual([...document.querySelectorAll('[role="group"]')].map((g) => g.getAttribute('aria-label')), ['Courants', 'Autres']);
  assert.equal(document.querySelector('[aria-label="Fiche, Indisponible"]').getAttribute('aria-disabled'), 'true');
});

const ITEMS = [
  { id: 'fiche', label: 'Fiche', description: 'La fiche complète', current: true, badge: { label: 'Nouveau', variant: 'accent' } },
  { id: 'aide', label: 'Aide', href: 'https://example.org/aide', disabled: true },
  { id: 'off', label: 'Éteint', disabled: true },
  { id: 'busy', label: 'Occupé' },
  { id: 'export', label: 'Exporter', warn: true },
];

test('menu variants: choice shows descriptions, badges and the check; inline-choice shows the current item in the trigger', () => {
  document.body.innerHTML = menuHtml({ label: 'Plus', variant: 'choice', heading: 'Vue', items: ITEMS });
  assert.equal(document.querySelector('.student-menu__heading').textContent, 'Vue');
  assert.equal(document.querySelectorAll('.student-menu__description').length, 1);
  assert.equal(document.querySelector('.student-menu__badge').className, 'student-menu__badge student-menu__badge--accent');
  assert.deepEqual([...document.querySelectorAll('.student-menu__check')].map((c) => c.children.length), [1, 0, 0, 0, 0]);
  const link = document.querySelector('a.student-menu__item');
  assert.deepEqual([link.getAttribute('aria-disabled'), link.getAttribute('tabindex')], ['true', '-1']);

  document.body.innerHTML = menuHtml({ label: 'Plus', variant: 'inline-choice', items: ITEMS });
  assert.equal(document.querySelector('.student-menu__trigger-label').textContent, 'Fiche');
  assert.deepEqual([...document.querySelectorAll('.student-menu__item')].map((i) => i.dataset.qzMenuItem), ['aide', 'off', 'busy', 'export']);
  document.body.innerHTML = menuHtml({ label: 'Plus', items: ITEMS });
  assert.equal(document.querySelector('.student-menu__description'), null);
});

test('choosing an enabled item closes the menu and reports it; disabled, aria-disabled and busy items do nothing', () => {
  document.body.innerHTML = `<div id="host">${menuHtml({ label: 'Plus', items: ITEMS, open: true })}</div>`;
  const host = document.getElementById('host');
  const menu = host.querySelector('details');
  host.querySelector('[data-qz-menu-item="busy"]').setAttribute('aria-busy', 'true');
  const chosen = [];
  bindMenu(host, { onSelect: (id) => chosen.push(id) });
  for (const id of ['aide', 'off', 'busy']) host.querySelector(`[data-qz-menu-item="${id}"]`).click();
  assert.deepEqual([chosen, menu.open], [[], true]);
  host.querySelector('[data-qz-menu-select="export"]').click();
  assert.deepEqual([chosen, menu.open], [['export'], false]);
});

test('with keyboard support the arrows open the menu and move among enabled items; Escape closes to the trigger', () => {
  document.body.innerHTML = `<div id="host">${menuHtml({ label: 'Plus', items: ITEMS })}</div>`;
  const host = document.getElementById('host');
  const menu = host.querySelector('details');
  const summary = menu.querySelector('summary');
  const chosen = [];
  bindMenu(host, { keyboard: true, onSelect: (id) => chosen.push(id) });
  const press = (key) => document.activeElement.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  const focused = () => document.activeElement.dataset.qzMenuItem;
  summary.focus();
  press('ArrowDown');
  assert.deepEqual([menu.open, focused()], [true, 'fiche']);
  press('ArrowDown');
  assert.equal(focused(), 'busy', 'disabled items are skipped');
  press('End');
  assert.equal(focused(), 'export');
  press('ArrowDown');
  assert.equal(focused(), 'fiche');
  press('ArrowUp');
  assert.equal(focused(), 'export');
  press('Escape');
  assert.deepEqual([menu.open, document.activeElement], [false, summary]);
  press('ArrowUp');
  assert.deepEqual([menu.open, focused()], [true, 'export']);
  document.activeElement.click();
  assert.deepEqual([chosen, menu.open, document.activeElement], [['export'], false, summary]);
});

// Drives the motion binding frame by frame with given timestamps.
function frameClock() {
  const queue = [];
  window.requestAnimationFrame = (fn) => queue.push(fn);
  window.cancelAnimationFrame = () => {};
  return (now) => { for (const fn of queue.splice(0)) fn(now); };
}

function section(open = false) {
  document.body.innerHTML = `<div id="host">${disclosureHtml({ title: 'Scolarité', metaHtml: '<button id="edit">Modifier</button>', bodyHtml: '<input id="inside">', open, dataAttributes: { 'data-section': 'scol' } })}</div>`;
  const details = document.querySelector('details');
  const body = details.querySelector('.qz-section-disclosure__body');
  Object.defineProperty(body, 'scrollHeight', { value: 200, configurable: true });
  // Bound on the section itself: happy-dom toggles a details element before the click
  // reaches its ancestors, where a browser would wait for the whole dispatch.
  return { host: details, details, body, summary: details.querySelector('summary') };
}

test('a summary click animates the height; a click midway reverses from where it is', () => {
  window.matchMedia = () => ({ matches: false });
  const frame = frameClock();
  const s = section(false);
  bindDisclosureMotion(s.host);
  assert.equal(s.details.dataset.section, 'scol');
  assert.equal(s.body.inert, true, 'inert while closed');
  s.summary.click();
  assert.deepEqual([s.details.open, s.body.inert], [true, false]);
  frame(1000);
  assert.equal(s.body.style.height, '0px');
  frame(1110);
  assert.equal(s.body.style.height, '100px', 'half the time, half the height (ease in and out)');
  s.summary.click();
  frame(2000);
  frame(2055);
  assert.equal(s.body.style.height, '50px', 'closing from 100px lasts 110 ms');
  frame(2110);
  assert.deepEqual([s.details.open, s.body.inert, s.body.style.height], [false, true, '']);

  const edit = new window.MouseEvent('click', { bubbles: true, cancelable: true });
  s.details.querySelector('#edit').dispatchEvent(edit);
  frame(3000);
  assert.deepEqual([edit.defaultPrevented, s.body.style.height], [false, ''], 'a control inside the summary is left alone');
});

test('closing with the focus inside moves it to the summary; reduced motion toggles at once', () => {
  window.matchMedia = (q) => ({ matches: q === '(prefers-reduced-motion: reduce)' });
  frameClock();
  const s = section(true);
  bindDisclosureMotion(s.host);
  assert.equal(s.body.inert, false);
  s.body.querySelector('#inside').focus();
  s.summary.click();
  assert.deepEqual([s.details.open, s.body.inert, document.activeElement], [false, true, s.summary]);
  s.summary.click();
  assert.deepEqual([s.details.open, s.body.inert], [true, false]);
});

test('record sections carry their heading, data attributes and body; the hero its avatar and name', () => {
  document.body.innerHTML = workspaceSectionHtml({ title: 'Parents', description: 'Responsables légaux', actionsHtml: '<button>Ajouter</button>', bodyHtml: '<p id="b">x</p>', dataAttributes: { 'data-section': 'parents' } })
    + studentHeroHtml({ name: 'Lina <Martin>', avatarHtml: '<img class="avatar-photo" alt="">', appearance: 'compact' });
  const sectionEl = document.querySelector('section.qz-v2-record-section');
  assert.deepEqual([sectionEl.getAttribute('aria-label'), sectionEl.dataset.section, sectionEl.querySelector('h3').textContent], ['Parents', 'parents', 'Parents']);
  assert.ok(sectionEl.querySelector('.qz-v2-record-section__body #b'));
  assert.ok(document.querySelector('.student-hero.student-hero--compact .student-hero-avatar .avatar-photo'));
  assert.equal(document.querySelector('.student-hero__name').textContent, 'Lina <Martin>');
});
