import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
globalThis.CustomEvent = window.CustomEvent;
const { contextEntriesFor } = await import('../src/features/shell/menu/contextMenu.js');

const labels = (entries) => entries.map((e) => (e === '-' ? '-' : `${e.label}${e.disabled ? ' (grisé)' : ''}`));
const at = (target) => ({ target, defaultPrevented: false });

test('right-click entries: read-only field, links by scheme, selection, the tab menu and the places left alone', () => {
  document.body.innerHTML = `<input id="ro" readonly value="abc"><textarea id="ta"></textarea>
    <a id="web" href="https://exemple.fr">Site</a><a id="ftp" href="ftp://exemple.fr/x">Fichier</a>
    <div class="ep-modal-overlay"><p id="inModal">x</p></div><p id="plain">texte</p>`;
  const el = (id) => document.getElementById(id);
  assert.deepEqual(labels(contextEntriesFor(at(el('ro')), 'mails')),
    ['Annuler (grisé)', 'Rétablir (grisé)', '-', 'Couper (grisé)', 'Copier (grisé)', 'Coller (grisé)', '-', 'Tout sélectionner']);
  assert.deepEqual(labels(contextEntriesFor(at(el('ta')), 'mails')).at(-1), 'Tout sélectionner (grisé)');
  assert.deepEqual(labels(contextEntriesFor(at(el('web')), 'mails')), ['Ouvrir le lien', "Copier l'adresse du lien", 'Copier le texte du lien']);
  // Another scheme: the tab's background menu.
  assert.deepEqual(labels(contextEntriesFor(at(el('ftp')), 'taches')), ['Nouvelle tâche', '-', 'Réglages']);
  assert.deepEqual(labels(contextEntriesFor(at(el('plain')), 'accueil')), ['Réglages']);
  assert.equal(contextEntriesFor(at(el('inModal')), 'mails'), undefined, 'the web view keeps its own menu in an overlay');
  assert.equal(contextEntriesFor(at(el('plain')), 'documents'), null, 'the documents screen has its own menus');
  assert.equal(contextEntriesFor({ target: el('plain'), defaultPrevented: true }, 'mails'), null);
});
