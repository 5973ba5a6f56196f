import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { insertLaterAndInEditor } from './support/insertions.js';

const window = new Window({ url: 'vantrel://localhost/index.html', width: 800, height: 600 });
globalThis.window = window;
globalThis.document = window.document;
const { watchSelects, disposeSelectsIn, placeList } = await import('../src/shared/kit/enhancedSelect.js');
const key = (k) => document.activeElement.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

test('selects become styled controls that follow the native element', async () => {
  document.body.innerHTML = `<label for="niveau">Niveau</label>
    <select id="niveau" class="input large"><option value="">Tous</option><option value="cp">CP</option><option value="el">Élémentaire</option><option value="ee">Elfe</option><option value="x" disabled>X</option></select>
    <select id="filtre" data-cs-label="Classe" data-cs-default="all"><option value="all">Toutes</option><option value="a">A</option></select>
    <select id="skip" data-cs-skip><option>1</option></select>`;
  watchSelects(document);
  const select = document.getElementById('niveau');
  const wrap = select.parentElement;
  assert.equal(wrap.className, 'cs-wrap cs-input large');
  assert.equal(wrap.dataset.csFor, 'niveau');
  const trigger = wrap.querySelector('.cs-trigger');
  assert.equal(trigger.getAttribute('aria-label'), 'Niveau : Tous');
  select.value = 'cp';
  assert.equal(wrap.querySelector('.cs-label').textContent, 'CP');
  select.selectedIndex = 2;
  assert.equal(wrap.querySelector('.cs-label').textContent, 'Élémentaire');
  assert.equal(document.getElementById('skip').dataset.csUpgraded, undefined);

  const filter = document.getElementById('filtre');
  assert.equal(filter.parentElement.classList.contains('is-filtered'), false);
  filter.value = 'a';
  assert.equal(filter.parentElement.classList.contains('is-filtered'), true);

  trigger.focus();
  trigger.click();
  const list = document.querySelector('.cs-list');
  assert.equal(list.querySelectorAll('.cs-option').length, 4);
  key('e');
  key('l');
  assert.equal(list.querySelector('.is-focused').textContent.includes('Élémentaire'), true);
  key('f');
  assert.equal(list.querySelector('.is-focused').textContent.includes('Elfe'), true);
  let changes = 0;
  select.addEventListener('change', () => { changes += 1; });
  key('Enter');
  assert.equal(select.value, 'ee');
  assert.equal(changes, 1);
  assert.equal(document.querySelector('.cs-list'), null);
  assert.equal(trigger.getAttribute('aria-expanded'), 'false');

  const [late, rich] = await insertLaterAndInEditor(document, (id) => `<select id="${id}"><option>1</option></select>`);
  assert.equal(late.dataset.csUpgraded, '1');
  assert.equal(rich.dataset.csUpgraded, undefined);

  trigger.click();
  assert.ok(document.querySelector('.cs-list'));
  disposeSelectsIn(document.body);
  assert.equal(document.querySelector('.cs-list'), null);
  assert.equal(trigger.disabled, true);
  assert.throws(() => disposeSelectsIn(null), { message: 'Un sous-arbre DOM explicite est requis' });
});

test('a list near the bottom opens upwards and never exceeds 260 px', () => {
  const view = { innerHeight: 600, innerWidth: 800 };
  const trigger = { getBoundingClientRect: () => ({ top: 540, bottom: 570, left: 790, width: 100 }) };
  const list = { scrollHeight: 400, style: {} };
  const out = placeList(list, trigger, view);
  assert.equal(out.upward, true);
  assert.equal(out.maxHeight, 260);
  assert.equal(out.top, 540 - 4 - 260);
  assert.equal(out.left, 800 - 8 - 160);
  const high = placeList(list, { getBoundingClientRect: () => ({ top: 10, bottom: 40, left: 2, width: 200 }) }, view);
  assert.deepEqual([high.upward, high.top, high.left, high.maxHeight], [false, 44, 8, 260]);
});
