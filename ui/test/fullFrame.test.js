import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
globalThis.CustomEvent = window.CustomEvent;
const { creerEnregistrementAutomatique, libelleDEnregistrement } = await import('../src/features/shell/fullFrame/autosave.js');
const kit = await import('../src/features/shell/fullFrame/fullFrameKit.js');
const { revealHtml } = await import('../src/features/shell/fullFrame/reveal.js');

// A hand-driven clock for the autosave.
function clock() {
  let now = 0;
  const timers = new Map();
  let id = 0;
  return {
    planifier: (fn, ms) => { timers.set(++id, { at: now + ms, fn }); return id; },
    annuler: (t) => timers.delete(t),
    advance(ms) {
      now += ms;
      for (const [t, { at, fn }] of [...timers]) if (at <= now) { timers.delete(t); fn(); }
    },
  };
}

test('autosave: three keystrokes within the pause save once; "maintenant" during a save adds exactly one', async () => {
  const c = clock();
  let writes = 0;
  let release;
  const errors = [];
  const save = creerEnregistrementAutomatique({
    ecrire: () => { writes += 1; return new Promise((r) => { release = r; }); },
    surErreur: (e) => errors.push(e), planifier: c.planifier, annuler: c.annuler,
  });
  save.surFrappe();
  c.advance(500);
  save.surFrappe();
  c.advance(500);
  save.surFrappe();
  c.advance(1100);
  assert.equal(writes, 0);
  c.advance(100);
  assert.equal(writes, 1);
  assert.equal(save.enAttente(), true);
  save.maintenant();
  save.maintenant();
  release();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(writes, 2);
  release();
  await save.vider();
  assert.equal(writes, 2);
  assert.equal(save.enAttente(), false);
  // A failure goes to surErreur and the next run tries again.
  const failing = creerEnregistrementAutomatique({ ecrire: () => { throw new Error('disque plein'); }, surErreur: (e) => errors.push(e.message), planifier: c.planifier, annuler: c.annuler });
  await failing.maintenant();
  assert.deepEqual(errors, ['disque plein']);
});

test('status texts', () => {
  assert.equal(libelleDEnregistrement({ nom: 'enregistre', a: new Date(2026, 0, 1, 9, 5) }), 'Enregistré à 09:05');
  assert.equal(libelleDEnregistrement({ nom: 'enregistre' }), 'Enregistré');
  assert.equal(libelleDEnregistrement({ nom: 'echec' }), 'Non enregistré — réessai à la prochaine modification');
  assert.equal(libelleDEnregistrement({ nom: 'sans-titre' }), "Ajoutez un titre pour l'enregistrement automatique");
  assert.equal(libelleDEnregistrement({ nom: 'autre' }), '');
});

function openScreen(id) {
  const overlay = kit.construireOssature(document, { id, titreId: `${id}T` });
  const etat = { overlay, tiroir: null, tiroirFixe: true };
  const closed = [];
  kit.armerLeClavier(etat, { fermer: () => { closed.push(id); kit.desarmerLeClavier(etat); } });
  kit.montrerLEcran(overlay);
  return { overlay, etat, closed };
}
const key = (target, k, extra = {}) => target.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra }));

test('full-frame screens: Escape closes the drawer then the screen; keys behind reach nothing; Back goes to the topmost', () => {
  document.body.innerHTML = '<input id="behind">';
  const heard = [];
  document.addEventListener('keydown', (e) => heard.push(e.key));
  const a = openScreen('ecranA');
  const drawer = kit.ouvrirLeTiroir(a.etat, { titre: 'Détail' });
  assert.equal(a.overlay.querySelector('.full-screen-drawer').hidden, false);
  key(a.overlay.querySelector('.full-screen-body'), 'Escape');
  assert.equal(a.etat.tiroir, null);
  assert.equal(a.overlay.querySelector('.full-screen-drawer').hidden, true);
  assert.deepEqual(a.closed, []);
  assert.ok(drawer.corps);
  // Keys typed behind the screen and inside it never reach the page's handlers.
  key(document.getElementById('behind'), 'k');
  key(a.overlay.querySelector('.full-screen-body'), 'k');
  assert.deepEqual(heard, []);
  // Two screens: Ctrl+[ closes the topmost only.
  const b = openScreen('ecranB');
  assert.equal(kit.ecranPleinCadreOuvert(), true);
  key(b.overlay.querySelector('.full-screen-body'), '[', { ctrlKey: true });
  assert.deepEqual([a.closed, b.closed], [[], ['ecranB']]);
  key(a.overlay.querySelector('.full-screen-body'), 'Escape');
  assert.deepEqual(a.closed, ['ecranA']);
  assert.equal(kit.ecranPleinCadreOuvert(), false);
  assert.equal(kit.remonterDansLEcranDuDessus(), false);
});

test('a dialog above a screen takes its own Escape; a reopened drawer stays visible', async () => {
  document.body.innerHTML = '';
  const a = openScreen('ecranC');
  const dialog = document.createElement('div');
  dialog.innerHTML = '<button>ok</button>';
  document.body.append(dialog);
  assert.equal(kit.auDessusDeLEcran(a.overlay, dialog.firstChild), true);
  key(dialog.firstChild, 'Escape');
  assert.deepEqual(a.closed, []);
  a.etat.tiroirFixe = false;
  kit.ouvrirLeTiroir(a.etat, { titre: 'Un' });
  kit.fermerLeTiroir(a.etat);
  kit.ouvrirLeTiroir(a.etat, { titre: 'Deux' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(a.overlay.querySelector('.full-screen-drawer').hidden, false);
  assert.equal(a.overlay.querySelector('.full-screen-drawer-title').textContent, 'Deux');
  kit.desarmerLeClavier(a.etat);
});

test('command registry and reveal refusals', async () => {
  const warnings = [];
  const logger = { warn: (s, m) => warnings.push(s), error: (s) => warnings.push(s) };
  const r = kit.creerRegistreDeCommandes({ logger, prefixe: 'essai' });
  r.declarerCommande({ id: 'b', libelle: 'B', zone: kit.ZONE_DROITE, executer: () => {}, rang: 1 });
  r.declarerCommande({ id: 'a', libelle: 'A', zone: kit.ZONE_DROITE, executer: () => { throw new Error('x'); } });
  r.declarerCommande({ id: 'c', libelle: 'C', zone: kit.ZONE_DROITE, executer: () => {}, estVisible: () => { throw new Error('?'); } });
  assert.throws(() => r.declarerCommande({ id: 'a', libelle: 'A', zone: kit.ZONE_DROITE, executer() {} }), /déclarée deux fois/);
  assert.throws(() => r.declarerCommande({ id: 'z', libelle: 'Z', zone: 'haut', executer() {} }), /sans zone connue/);
  assert.deepEqual(r.commandesDuBandeau(kit.ZONE_DROITE, {}).map((c) => c.id), ['a', 'b']);
  assert.equal(await r.executerCommande('a', {}), false);
  assert.equal(await r.executerCommande('inconnue', {}), false);
  assert.deepEqual(warnings, ['essai.condition', 'essai.echec', 'essai.inconnue']);
  assert.equal(revealHtml({ as: 'p', index: 2, contentHtml: 'x' }), '<p style="--nepr-order:2">x</p>');
  assert.throws(() => revealHtml({ as: 'h1', index: 0, variant: 'guide' }), /Balise de révélation non autorisée : h1/);
  assert.throws(() => revealHtml({ index: 2.5 }), /entier positif ou nul/);
  assert.throws(() => revealHtml({ index: 0, attributesHtml: 'onclick="x()"' }));
  assert.throws(() => kit.creerPileDEcrans(''), /nom d’événement non vide/);
});

test('the workspace-v2 appearance: bar, drawer and commands presented, and taken back by the legacy one', async () => {
  document.body.innerHTML = '';
  const el = kit.construireOssature(document, { id: 'ecranV2', titreId: 'v2Titre', appearance: 'workspace-v2' });
  const q = (s) => el.querySelector(s);
  const has = (s, ...classes) => classes.every((c) => q(s).classList.contains(c));
  assert.equal(el.dataset.appearance, 'workspace-v2');
  assert.ok(el.classList.contains('full-screen--workspace-v2'));
  assert.ok(has('.full-screen-bar', 'qz-v2-header', 'qz-v2-header--section'));
  assert.ok(has('.full-screen-bar-center', 'qz-v2-header__identity'));
  assert.ok(has('.full-screen-title', 'qz-v2-header__title') && has('.full-screen-subtitle', 'qz-v2-header__description'));
  assert.ok(has('.full-screen-titles', 'qz-v2-header__titles') && has('.full-screen-badge', 'qz-v2-header__leading'));
  assert.ok(has('.full-screen-bar-zone--start', 'qz-v2-header__actions') && has('.full-screen-bar-zone--end', 'qz-v2-header__actions'));
  assert.ok(has('.full-screen-drawer', 'qz-v2-detail'));
  assert.ok(has('.full-screen-drawer-head', 'qz-v2-detail__header', 'qz-v2-header', 'qz-v2-header--context'));
  assert.ok(has('.full-screen-drawer-body', 'qz-v2-detail__body') && has('.full-screen-drawer-foot', 'qz-v2-detail__footer'));
  const close = q('.full-screen-drawer-close');
  assert.ok(close.classList.contains('qz-v2-header__back'));
  assert.ok(!close.classList.contains('btn') && !close.classList.contains('ghost'));

  // Commands of the bar, as the workspace command group; a click runs the command with its context.
  const ran = [];
  const r = kit.creerRegistreDeCommandes({ prefixe: 'essai' });
  r.declarerCommande({ id: 'fermer', libelle: 'Fermer', zone: kit.ZONE_GAUCHE, icone: 'close', executer: (ctx) => ran.push(['fermer', ctx.n]) });
  r.declarerCommande({ id: 'publier', libelle: 'Publier', zone: kit.ZONE_DROITE, principale: true, aria: 'Publier le compte rendu', executer: (ctx) => ran.push(['publier', ctx.n]) });
  const hosts = { gauche: q('.full-screen-bar-zone--start'), droite: q('.full-screen-commands') };
  kit.monterLesCommandes(hosts, r, { n: 7 }, { appearance: 'workspace-v2' });
  const publier = hosts.droite.querySelector('[data-commande="publier"]');
  assert.equal(publier.dataset.qzV2Command, 'publier');
  assert.equal(publier.getAttribute('aria-label'), 'Publier le compte rendu');
  assert.ok(hosts.droite.querySelector('.qz-v2-commands[role="group"]'));
  publier.click();
  hosts.gauche.querySelector('[data-commande="fermer"]').click();
  await new Promise((res) => setTimeout(res, 0));
  assert.deepEqual(ran, [['publier', 7], ['fermer', 7]]);

  // The legacy appearance takes every presentation back; the same skeleton again is not re-applied.
  kit.appliquerApparence(el, 'legacy');
  kit.monterLesCommandes(hosts, r, { n: 8 }, { appearance: 'legacy' });
  assert.equal(el.dataset.appearance, 'legacy');
  assert.equal(el.querySelectorAll('[class*="qz-v2-"]').length + (el.classList.contains('full-screen--workspace-v2') ? 1 : 0), 0);
  assert.ok(close.classList.contains('btn') && close.classList.contains('ghost'));
  assert.equal(hosts.droite.querySelector('[data-commande="publier"]').className, 'btn primary');
  assert.equal(kit.construireOssature(document, { id: 'ecranV2', titreId: 'v2Titre', appearance: 'legacy' }), el);
  assert.throws(() => kit.appliquerApparence(el, 'v3'), /^TypeError: Apparence de plein cadre inconnue$/);
  // Back to workspace-v2 twice in a row: one presentation, not two stacked.
  kit.appliquerApparence(el, 'workspace-v2');
  kit.appliquerApparence(el, 'workspace-v2');
  kit.appliquerApparence(el, 'legacy');
  assert.equal(el.querySelectorAll('[class*="qz-v2-"]').length, 0);
});
