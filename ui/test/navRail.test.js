import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
globalThis.localStorage = window.localStorage;
const { bindNavRailCollapse, navRailHtml, navRailExpandButtonHtml, navRailTileHtml } = await import('../src/shared/kit/navRail.js');

const layoutHtml = (id, inner = '') => `<div class="nav-rail-layout" id="${id}">${navRailHtml({ heading: 'Dossiers', collapseLabel: 'Masquer les dossiers', contentHtml: navRailTileHtml({ label: 'Boîte <de> réception', active: true, count: 3, countLabel: '3 non lus' }) })}<main>${navRailExpandButtonHtml('Afficher les dossiers')}${inner}</main></div>`;

test('a rail collapses, remembers its key, and binding twice toggles once', () => {
  window.localStorage.clear();
  document.body.innerHTML = layoutHtml('mail', layoutHtml('inner'));
  const mail = document.getElementById('mail');
  const inner = document.getElementById('inner');
  const calls = [];
  bindNavRailCollapse(mail, { storageKey: 'vantrel:mail-rail-collapsed', onChange: (c, { trigger }) => { calls.push([c, trigger.className]); return () => calls.push('after'); } });
  bindNavRailCollapse(mail, { storageKey: 'vantrel:mail-rail-collapsed', onChange: () => calls.push('second') });
  bindNavRailCollapse(inner, { storageKey: 'vantrel:school-rail-collapsed' });
  mail.querySelector(':scope > nav [data-nav-rail-collapse]').click();
  assert.equal(mail.getAttribute('data-nav-rail'), 'collapsed');
  assert.equal(inner.hasAttribute('data-nav-rail'), false);
  assert.deepEqual(calls, [[true, 'nav-rail-collapse'], 'after']);
  assert.equal(window.localStorage.getItem('vantrel:mail-rail-collapsed'), '1');
  assert.equal(document.activeElement, mail.querySelector(':scope > main > [data-nav-rail-expand]'));
  // The inner layout's own button toggles only the inner layout.
  inner.querySelector('[data-nav-rail-collapse]').click();
  assert.equal(inner.getAttribute('data-nav-rail'), 'collapsed');
  assert.equal(calls.length, 2);
  assert.equal(window.localStorage.getItem('vantrel:school-rail-collapsed'), '1');
  // A new page binds the remembered states.
  document.body.innerHTML = layoutHtml('mail2');
  bindNavRailCollapse(document.getElementById('mail2'), { storageKey: 'vantrel:mail-rail-collapsed' });
  assert.equal(document.getElementById('mail2').getAttribute('data-nav-rail'), 'collapsed');
  document.getElementById('mail2').querySelector('[data-nav-rail-expand]').click();
  assert.equal(window.localStorage.getItem('vantrel:mail-rail-collapsed'), '0');
});

test('rail markup escapes its texts and marks the active tile', () => {
  const html = navRailTileHtml({ label: 'Boîte <de> réception', active: true, count: 3, countLabel: '3 non lus' });
  assert.equal(html, '<button type="button" class="filter-tile active" aria-current="page" title="Boîte &lt;de&gt; réception"><span class="filter-icon"></span><span class="filter-name">Boîte &lt;de&gt; réception</span><span class="nav-rail-count" aria-label="3 non lus">3</span></button>');
  assert.doesNotMatch(navRailHtml({ contentHtml: '' }), /nav-rail-heading/);
});

test('without local storage the state holds for the page only', () => {
  const saved = globalThis.localStorage;
  globalThis.localStorage = { getItem() { throw new Error('refusé'); }, setItem() { throw new Error('refusé'); } };
  try {
    document.body.innerHTML = layoutHtml('a');
    bindNavRailCollapse(document.getElementById('a'), { storageKey: 'vantrel:journal-rail-collapsed' });
    document.querySelector('#a [data-nav-rail-collapse]').click();
    document.body.innerHTML = layoutHtml('b');
    bindNavRailCollapse(document.getElementById('b'), { storageKey: 'vantrel:journal-rail-collapsed' });
    assert.equal(document.getElementById('b').getAttribute('data-nav-rail'), 'collapsed');
  } finally {
    globalThis.localStorage = saved;
  }
});
