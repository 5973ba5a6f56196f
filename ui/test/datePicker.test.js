import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const { shapeDateText, readCompleteEntry, readShortEntry, monthGridDays, openDatePicker, mountInlineDatePicker, DATE_FORMAT_ERROR } = await import('../src/shared/kit/index.js');

test('typed text takes the day-month-year shape as it grows', () => {
  let text = '';
  const steps = [];
  for (const digit of '05032025') {
    text = shapeDateText(text + digit);
    steps.push(text);
  }
  assert.deepEqual(steps, ['0', '05/', '05/0', '05/03/', '05/03/2', '05/03/20', '05/03/202', '05/03/2025']);
  const cases = [
    ['1/3/2025', '1/3/2025'],
    ['05//03', '05/03/'],
    ['0503', '05/03/'],
    ['abc12', '12/'],
    ['05/03/20255', null],
    ['123/4', null],
    ['', ''],
  ];
  for (const [input, expected] of cases) assert.equal(shapeDateText(input), expected, input);
  assert.equal(shapeDateText('05/0', { deleting: true }), '05/0');
  assert.equal(shapeDateText('05', { deleting: true }), '05');
});

test('complete and short entries are read strictly and within range', () => {
  const cases = [
    [readCompleteEntry('05/03/2025'), { value: '2025-03-05' }],
    [readCompleteEntry('31/02/2025'), { error: DATE_FORMAT_ERROR }],
    [readCompleteEntry('1/3/2025'), { value: '2025-03-01' }],
    [readCompleteEntry('1/3/2025', { caretAtEnd: false }), null],
    [readCompleteEntry('05/03/2025', { min: '2025-04-01' }), { error: 'Date minimale : 01/04/2025.' }],
    [readCompleteEntry('05/03/2025', { max: '2025-02-28' }), { error: 'Date maximale : 28/02/2025.' }],
    [readShortEntry('12', { year: 2025, month: 6 }), { value: '2025-06-12' }],
    [readShortEntry('12/3', { year: 2025, month: 6 }), { value: '2025-03-12' }],
    [readShortEntry('12/3/', { year: 2025, month: 6 }), { value: '2025-03-12' }],
    [readShortEntry('31', { year: 2025, month: 6 }), { error: DATE_FORMAT_ERROR }],
    [readShortEntry('12/3/2', { year: 2025, month: 6 }), null],
  ];
  for (const [got, expected] of cases) assert.deepEqual(got, expected);
});

test('the month grid holds six weeks from the Monday on or before the first', () => {
  const days = monthGridDays(2025, 3);
  assert.equal(days.length, 42);
  assert.deepEqual(days[0], { value: '2025-02-24', day: 24, inMonth: false });
  assert.equal(days[5].value, '2025-03-01');
  assert.equal(monthGridDays(2025, 9)[0].value, '2025-09-01');
});

test('a second pop-over closes the first without a pick; max disables the next year', () => {
  document.body.innerHTML = '<button id="a">a</button><button id="b">b</button>';
  const picks = [];
  openDatePicker({ anchor: document.getElementById('a'), onPick: (v) => picks.push(['a', v]) });
  const year = new Date().getFullYear();
  openDatePicker({ anchor: document.getElementById('b'), onPick: (v) => picks.push(['b', v]), max: `${year}-12-31`, mode: 'date' });
  assert.equal(document.querySelectorAll('.ep-date-pop').length, 1);
  assert.deepEqual(picks, []);
  document.querySelector('.ep-cal__month').click();
  const next = document.querySelectorAll('.ep-cal__nav')[1];
  assert.equal(next.getAttribute('aria-label'), 'Année suivant');
  assert.equal(next.disabled, true);
  assert.equal(document.querySelector('.ep-date-pop__clear').textContent, 'Effacer la date');
  document.querySelector('.ep-date-pop__clear').click();
  assert.deepEqual(picks, [['b', '']]);
  assert.equal(document.querySelector('.ep-date-pop'), null);
});

test('the inline calendar keeps its value on the container and reports edits', () => {
  document.body.innerHTML = '<div id="c"></div>';
  const container = document.getElementById('c');
  let dirty = 0;
  container.addEventListener('ep-dirty', () => { dirty += 1; });
  const picks = [];
  mountInlineDatePicker({ container, current: '2025-03-05', onPick: (v) => picks.push(v), caption: 'Date de la réunion' });
  assert.equal(container.querySelector('.ep-date-entry__field').value, '05/03/2025');
  assert.deepEqual([...container.querySelectorAll('.ep-cal__heads span')].map((s) => s.textContent), ['lun', 'mar', 'mer', 'jeu', 'ven', 'sam', 'dim']);
  container.querySelector('[data-date="2025-03-12"]').click();
  assert.equal(container.dataset.value, '2025-03-12');
  assert.deepEqual(picks, ['2025-03-12']);
  assert.equal(dirty, 1);
  assert.equal(container.querySelector('[data-date="2025-03-12"]').classList.contains('is-selected'), true);
  container.querySelector('.ep-inline-date__clear').click();
  assert.equal(container.dataset.value, '');
  assert.equal(container.querySelector('.ep-inline-date__value').textContent, 'Aucune date sélectionnée');
});
