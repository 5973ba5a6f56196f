import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { createFormKit, epMaskTimeInput, epParseTimeInput, renderIcon, timeSlots } from '../src/shared/kit/index.js';
import { fmtDateBtnLabel } from '../src/shared/format/index.js';

function setup(html, { openDatePicker } = {}) {
  const window = new Window({ url: 'vantrel://localhost/index.html' });
  const kit = createFormKit({ renderIcon, fmtDateBtnLabel, openDatePicker });
  window.document.body.innerHTML = typeof html === 'function' ? html(kit) : html;
  return { window, document: window.document, kit };
}

const key = (window, target, k, extra = {}) => target.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra }));

test('time slots: 8:00 to 19:00 every 15 minutes, with an extra slot for a value off the grid', () => {
  const slots = timeSlots({ hourStart: 8, hourEnd: 19, minuteStep: 15 });
  assert.equal(slots.length, 45);
  assert.equal(slots[0], '08:00');
  assert.equal(slots.at(-1), '19:00');
  const withValue = timeSlots({ value: '12:10' });
  assert.equal(withValue.length, 46);
  const i = withValue.indexOf('12:10');
  assert.deepEqual(withValue.slice(i - 1, i + 2), ['12:00', '12:10', '12:15']);
  assert.throws(() => timeSlots({ minuteStep: 0 }), { message: 'Le pas horaire doit être strictement positif' });
});

test('time entry: masking and parsing', () => {
  for (const [typed, masked] of [['9h3', '9:3'], ['9H30', '9:30'], ['12:5', '12:5'], ['9', '9'], ['09', '09'], ['093', '09:3'], ['0930', '09:30'], ['09305', '09:30'], ['ab', '']]) {
    assert.equal(epMaskTimeInput(typed), masked, typed);
  }
  for (const [typed, parsed] of [['9:3', '09:03'], ['9', '09:00'], ['14h', '14:00'], ['23:59', '23:59'], ['24:00', null], ['7:60', null], ['midi', null], ['', null]]) {
    assert.equal(epParseTimeInput(typed), parsed, typed);
  }
});

test('the time picker: open, free entry, choice, escape', async () => {
  const { window, document, kit } = setup((k) => k.epTimePickerControl({ id: 'debut', label: 'Début', value: '12:10', clearable: true }));
  kit.wireTimePicker(document.body);
  const root = document.querySelector('[data-ep-time]');
  const button = root.querySelector('.ep-time-btn');
  const list = root.querySelector('.ep-time-list');
  const hidden = root.querySelector('#debut');
  const slots = () => [...list.querySelectorAll('.ep-time-slot:not(.ep-time-clear)')].map((s) => s.dataset.value);
  assert.equal(slots().length, 46);
  assert.equal(root.querySelector('.ep-time-label').textContent, '12:10');
  assert.equal(list.getAttribute('role'), 'listbox');

  key(window, button, 'ArrowDown');
  assert.equal(list.hidden, false);
  assert.equal(button.getAttribute('aria-expanded'), 'true');
  assert.equal(document.activeElement.dataset.value, '12:10');
  key(window, document.activeElement, 'ArrowDown');
  assert.equal(document.activeElement.dataset.value, '12:15');
  const inputs = [];
  root.addEventListener('input', (e) => inputs.push(e.target.value));
  key(window, document.activeElement, 'Enter');
  assert.equal(hidden.value, '12:15');
  assert.equal(list.hidden, true);
  assert.deepEqual(inputs, ['12:15']);

  button.click();
  const custom = root.querySelector('.ep-time-custom');
  custom.value = '9h3';
  custom.dispatchEvent(new window.Event('input', { bubbles: true }));
  assert.equal(custom.value, '9:3');
  key(window, custom, 'Enter');
  assert.equal(hidden.value, '09:03');
  assert.ok(slots().includes('09:03'));
  assert.ok(slots().indexOf('09:03') > slots().indexOf('09:00'));
  assert.equal(root.querySelector('.ep-time-slot.is-selected').dataset.value, '09:03');

  button.click();
  custom.value = '25:00';
  key(window, custom, 'Enter');
  assert.ok(custom.classList.contains('ep-invalid'));
  assert.equal(hidden.value, '09:03');
  custom.value = '10:30';
  key(window, custom, 'Escape');
  assert.equal(list.hidden, true);
  assert.equal(hidden.value, '09:03');

  button.click();
  custom.value = '11h';
  document.body.dispatchEvent(new window.PointerEvent('pointerdown', { bubbles: true }));
  assert.equal(hidden.value, '11:00');

  assert.equal(kit.setTimePickerValue(document.body, 'debut', '', 'Choisir'), true);
  assert.equal(root.querySelector('.ep-time-label').textContent, 'Choisir');
  assert.ok(button.classList.contains('is-empty'));
  assert.throws(() => kit.epTimePicker({ id: 'x', compact: true }), { message: "Un sélecteur d'heure compact doit être nommé" });
  await window.happyDOM.close();
});

test('the combo box filters, offers creation only for a new key, and picks', async () => {
  const { window, document, kit } = setup((k) => k.epCombo({ id: 'niveau', options: ['CP', 'CE1'] }));
  kit.wireCombo(document.body, { creation: { libelle: (t) => `Créer « ${t} »` } });
  const combo = document.querySelector('[data-ep-combo]');
  const input = combo.querySelector('input');
  const visible = () => [...combo.querySelectorAll('.ep-combo-item')].filter((i) => !i.hidden).map((i) => i.textContent);
  const type = (text) => {
    input.value = text;
    input.dispatchEvent(new window.Event('input', { bubbles: true }));
  };
  type('cp');
  assert.deepEqual(visible(), ['CP']);
  type('GS');
  assert.deepEqual(visible(), ['Créer « GS »']);
  assert.equal(input.getAttribute('aria-expanded'), 'true');
  const created = [];
  combo.addEventListener('ep-combo-create', (e) => created.push(e.detail.value));
  key(window, input, 'ArrowDown');
  assert.equal(input.getAttribute('aria-activedescendant'), 'niveau-create');
  key(window, input, 'Enter');
  assert.deepEqual(created, ['GS']);

  type('e');
  assert.deepEqual(visible(), ['CE1', 'Créer « e »']);
  const changes = [];
  input.addEventListener('change', () => changes.push(input.value));
  combo.querySelector('[data-value="CE1"]').dispatchEvent(new window.PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
  assert.equal(input.value, 'CE1');
  assert.deepEqual(changes, ['CE1']);
  assert.equal(combo.querySelector('.ep-combo-list').hidden, true);

  kit.refreshComboOptions(combo, ['GS', 'MS']);
  type('s');
  assert.deepEqual(visible(), ['GS', 'MS', 'Créer « s »']);
  assert.equal(kit.fermerListesDeroulantes(document.body), true);
  assert.equal(kit.fermerListesDeroulantes(document.body), false);
  await window.happyDOM.close();
});

test('fields: labelled built inputs, locked fields and their refusals', async () => {
  const { window, document, kit } = setup((k) => k.epForm(
    k.epField({ label: 'Nom', required: true, hint: 'Tel qu’à l’état civil', input: { id: 'nom', value: 'A&B' } }),
    k.epField({ label: 'UAI', input: { id: 'uai', value: '0751234A' }, locked: { reason: 'Fixé par l’académie' } }),
  ));
  const nom = document.getElementById('nom');
  assert.equal(nom.value, 'A&B');
  assert.equal(nom.getAttribute('aria-labelledby'), 'nom-label');
  assert.equal(document.getElementById('nom-label').textContent, 'Nom*');
  assert.equal(document.getElementById('nom-label').querySelector('.ep-required').getAttribute('aria-hidden'), 'true');
  assert.equal(document.getElementById(nom.getAttribute('aria-describedby')).textContent, 'Tel qu’à l’état civil');
  const uai = document.getElementById('uai');
  assert.ok(uai.hasAttribute('readonly') && !uai.hasAttribute('disabled'));
  assert.equal(document.getElementById('uai-hint').textContent, 'Fixé par l’académie');
  assert.ok(document.getElementById('uai-hint').querySelector('.ico-lock'));
  const refusals = [
    [{ control: '<input>', input: { id: 'x' } }, 'Un champ reçoit soit control, soit input'],
    [{ control: '<input>', locked: { reason: 'r' } }, 'Un champ verrouillé construit son contrôle : option input requise'],
    [{ input: { id: 'x' }, locked: { reason: ' ' } }, 'Un champ verrouillé doit dire pourquoi'],
    [{ input: { id: 'x' }, hint: 'aide', locked: { reason: 'r' } }, 'Un champ verrouillé affiche sa raison, pas une aide'],
    [{ input: { id: 'x', disabled: true }, locked: { reason: 'r' } }, 'Un champ verrouillé reste lisible : readonly, pas disabled'],
    [{ tag: 'span' }, 'Conteneur de champ inconnu : span'],
    [{ input: { id: 'x', type: 'checkbox', appearance: 'custom', attributesHtml: 'title="t"' } }, 'Apparence de champ inconnue ou incompatible'],
  ];
  for (const [opts, message] of refusals) assert.throws(() => kit.epField({ label: 'L', ...opts }), { message });
  assert.throws(() => kit.epInput({ id: 'x', attrs: 'style="x"' }), { message: 'HTML attribute is outside the non-style schema' });
  assert.match(kit.epItemList({ items: [{ label: 'a.pdf', removeAttrs: 'data-i="0"' }] }), /<button type="button" class="btn ghost btn-sm ep-item__remove" data-i="0">Retirer<\/button>/);
  await window.happyDOM.close();
});

test('date buttons open the date picker once wired and write the pick', async () => {
  const opened = [];
  const { window, document, kit } = setup((k) => k.epDateField({ id: 'rentree', label: 'Rentrée', min: '2025-09-01' }), {
    openDatePicker: (options) => {
      opened.push(options);
      return { close: () => opened.push('fermé') };
    },
  });
  const button = document.getElementById('rentree');
  assert.ok(button.classList.contains('is-empty'));
  assert.equal(button.textContent, 'Choisir une date');
  const picks = [];
  const dispose = kit.wireDateBtn(button, { onPick: (v) => picks.push(v) });
  assert.equal(kit.wireDateBtn(button), dispose);
  button.click();
  assert.equal(opened[0].min, '2025-09-01');
  opened[0].onPick('2025-09-02');
  assert.deepEqual(picks, ['2025-09-02']);
  assert.equal(button.dataset.value, '2025-09-02');
  assert.equal(button.textContent, '2 sept. 2025');
  assert.ok(!button.classList.contains('is-empty'));
  button.click();
  assert.equal(opened[1], 'fermé');
  await window.happyDOM.close();
});

test('Enter submits from an input, Ctrl+Enter from a text area, never from a select', async () => {
  const { window, document, kit } = setup('<form><input id="i"><textarea id="t"></textarea><select id="s"><option>a</option></select></form>');
  const form = document.querySelector('form');
  let submits = 0;
  kit.wireEnterSubmit(form, () => { submits += 1; });
  kit.wireEnterSubmit(form, () => { submits += 100; });
  key(window, document.getElementById('i'), 'Enter');
  key(window, document.getElementById('t'), 'Enter');
  key(window, document.getElementById('t'), 'Enter', { ctrlKey: true });
  key(window, document.getElementById('s'), 'Enter');
  assert.equal(submits, 2);
  assert.equal(kit.epFlashInvalid(document.getElementById('i')), false);
  assert.ok(document.getElementById('i').classList.contains('ep-invalid'));
  await window.happyDOM.close();
});
