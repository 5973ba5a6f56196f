// The date pop-over and the inline calendar in the real web view, driven with real key
// presses: the typed JJ/MM/AAAA entry, the error line, keyboard moves in the grid.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

const ELEMENT = 'element-6066-11e4-a52f-4a5cb4f6f4a3';
const KEY = { enter: '\uE007', right: '\uE014', down: '\uE015', tab: '\uE004' };
let session;

before(async () => {
  session = await launch();
  assert.equal(await session.ready(), 'ready');
});
after(async () => session?.close());

async function type(selector, text) {
  const found = await session.command('POST', '/element', { using: 'css selector', value: selector });
  await session.command('POST', `/element/${found[ELEMENT] ?? Object.values(found)[0]}/value`, { text });
}

async function openPopover(options = {}) {
  await session.probe(({ kit }, opts) => {
    document.getElementById('dp-anchor')?.remove();
    const anchor = document.createElement('button');
    anchor.id = 'dp-anchor';
    anchor.textContent = 'Date';
    document.body.append(anchor);
    window.__picks = [];
    kit.openDatePicker({ anchor, ...opts, onPick: (v) => window.__picks.push(v) });
  }, options);
  await session.waitFor(() => document.activeElement?.classList.contains('ep-date-entry__field'));
}

const state = () => session.run(() => ({
  field: document.querySelector('.ep-date-entry__field')?.value ?? null,
  error: document.querySelector('.ep-date-entry__error')?.textContent ?? null,
  preview: document.querySelector('.ep-cal__day.is-preview')?.dataset.date ?? null,
  open: Boolean(document.querySelector('.ep-date-pop')),
  picks: window.__picks,
  focused: document.activeElement?.dataset?.date ?? document.activeElement?.id ?? null,
}));

test('typing the digits of a date inserts the slashes; Enter picks it', async () => {
  await openPopover({ mode: 'date' });
  await type('.ep-date-entry__field', '05032025');
  let out = await state();
  assert.equal(out.field, '05/03/2025');
  assert.equal(out.preview, '2025-03-05');
  assert.deepEqual(out.picks, []);
  await type('.ep-date-entry__field', KEY.enter);
  out = await state();
  assert.deepEqual(out.picks, ['2025-03-05']);
  assert.equal(out.open, false);
  assert.equal(out.focused, 'dp-anchor');
});

test('an impossible day shows the format error and picks nothing', async () => {
  await openPopover({ mode: 'date' });
  await type('.ep-date-entry__field', '31022025');
  const out = await state();
  assert.equal(out.error, 'Saisissez une date valide au format JJ/MM/AAAA.');
  assert.equal(out.open, true);
  await type('.ep-date-entry__field', KEY.enter);
  assert.deepEqual((await state()).picks, []);
});

test('a short entry picks that day of the displayed month; "12/3" picks March', async () => {
  await openPopover({ mode: 'date', current: '2025-06-20' });
  await type('.ep-date-entry__field', `12${KEY.enter}`);
  assert.deepEqual((await state()).picks, ['2025-06-12']);
  await openPopover({ mode: 'date', current: '2025-06-20' });
  await type('.ep-date-entry__field', `12/3${KEY.enter}`);
  assert.deepEqual((await state()).picks, ['2025-03-12']);
});

test('arrow keys move between days, across the end of the month', async () => {
  await openPopover({ mode: 'date', current: '2025-01-31' });
  await session.run(() => document.querySelector('[data-date="2025-01-31"]').focus());
  await type('[data-date="2025-01-31"]', KEY.right);
  let out = await state();
  assert.equal(out.focused, '2025-02-01');
  assert.equal(await session.run(() => document.querySelector('.ep-cal__month').textContent), 'février');
  await type('[data-date="2025-02-01"]', KEY.down);
  out = await state();
  assert.equal(out.focused, '2025-02-08');
  await type('[data-date="2025-02-08"]', KEY.enter);
  assert.deepEqual((await state()).picks, ['2025-02-08']);
});

test('the inline calendar commits a typed date on leaving the field', async () => {
  await session.probe(({ kit }) => {
    const box = document.createElement('div');
    box.id = 'dp-inline';
    document.body.append(box);
    window.__inline = [];
    kit.mountInlineDatePicker({ container: box, onPick: (v) => window.__inline.push(v) });
  });
  await type('#dp-inline .ep-date-entry__field', `14072025${KEY.tab}`);
  const out = await session.run(() => ({
    value: document.getElementById('dp-inline').dataset.value,
    picks: window.__inline,
    readout: document.querySelector('#dp-inline .ep-inline-date__value').textContent,
  }));
  assert.equal(out.value, '2025-07-14');
  assert.deepEqual(out.picks, ['2025-07-14']);
  assert.equal(out.readout, 'lundi 14 juillet 2025');
});

test('an upgraded date field still holds the value the form reads', async () => {
  await session.probe(({ kit }) => {
    const form = document.createElement('form');
    form.id = 'dp-form';
    form.innerHTML = '<input type="date" id="dp-native" name="echeance" value="2025-03-05">';
    document.body.append(form);
    kit.upgradeDateFields(form);
    window.__changes = 0;
    form.querySelector('input').addEventListener('change', () => { window.__changes += 1; });
  });
  const found = await session.command('POST', '/element', { using: 'css selector', value: '#dp-form .ep-date-btn' });
  await session.command('POST', `/element/${Object.values(found)[0]}/click`, {});
  await session.waitFor(() => document.activeElement?.classList.contains('ep-date-entry__field'));
  await type('.ep-date-pop .ep-date-entry__field', `14072025${KEY.enter}`);
  const out = await session.run(() => ({
    form: new FormData(document.getElementById('dp-form')).get('echeance'),
    label: document.querySelector('#dp-form .ep-date-lbl').textContent,
    changes: window.__changes,
    hidden: getComputedStyle(document.getElementById('dp-native')).opacity,
  }));
  assert.deepEqual(out, { form: '2025-07-14', label: '14 juil. 2025', changes: 1, hidden: '0' });
});
