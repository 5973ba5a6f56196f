import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { insertLaterAndInEditor } from './support/insertions.js';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const { installDateFieldUpgrade, upgradeDateFields } = await import('../src/shared/kit/index.js');

test('date fields become date buttons; the native field keeps the value', async () => {
  document.body.innerHTML = `<form>
    <input type="date" id="d1" name="echeance" class="large" style="width:10px" value="2025-03-05">
    <input type="date" id="skip" data-dp-skip>
    <input type="date" id="neg" tabindex="-1">
    <input type="date" id="req" data-dp-required value="2025-01-02" placeholder="Échéance">
  </form>`;
  installDateFieldUpgrade(document);
  const d1 = document.getElementById('d1');
  const button = d1.previousElementSibling;
  assert.equal(button.className, 'ep-date-btn large input');
  assert.equal(button.dataset.dpFor, 'd1');
  assert.equal(d1.dataset.dpUpgraded, '1');
  assert.equal(d1.getAttribute('style'), null);
  assert.equal(d1.tabIndex, -1);
  assert.equal(button.querySelector('.ep-date-lbl').textContent, '5 mars 2025');
  for (const id of ['skip', 'neg']) assert.equal(document.getElementById(id).dataset.dpUpgraded, undefined, id);

  d1.value = '';
  assert.equal(button.querySelector('.ep-date-lbl').textContent, 'Choisir une date');
  assert.ok(button.classList.contains('is-empty'));
  d1.value = '2025-12-24';
  assert.equal(button.querySelector('.ep-date-lbl').textContent, '24 déc. 2025');
  assert.equal(new window.FormData(document.querySelector("form")).get("echeance"), "2025-12-24");

  const events = [];
  d1.addEventListener('input', () => events.push('input'));
  d1.addEventListener('change', () => events.push('change'));
  button.click();
  document.querySelector('[data-date="2025-12-26"]').click();
  assert.equal(d1.value, '2025-12-26');
  assert.deepEqual(events, ['input', 'change']);

  const req = document.getElementById('req');
  req.previousElementSibling.click();
  assert.equal(document.querySelector('.ep-date-pop__clear'), null);
  document.querySelector('.ep-date-entry__field').value = '';
  document.querySelector('.ep-date-entry__ok').click();
  assert.equal(req.value, '2025-01-02');
  document.querySelector('.ep-date-overlay')?.remove();

  const [late, rich] = await insertLaterAndInEditor(document, (id) => `<input type="date" id="${id}">`);
  assert.equal(late.dataset.dpUpgraded, '1');
  assert.equal(document.getElementById('rich').dataset.dpUpgraded, undefined);
  upgradeDateFields(document);
  assert.equal(document.getElementById('rich').dataset.dpUpgraded, undefined);
});
