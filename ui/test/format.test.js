import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  accordEleve, accordPluriel, arrayBufferToBase64, base64ToBytes, bytesToBase64, esc, escapeRegExp, fmtDate,
  fmtDateBtnLabel, fmtDateFRLong, fmtDateFRShort, fmtDateTime, fmtQuoteDate, fmtShortDate, fmtTaskDeadline,
  groupTasksByHorizon, groupTasksByUrgency, guessNomFromEmail, imageDataUrl, taskTimingStatus,
} from '../src/shared/format/index.js';
import { copyText, readText } from '../src/shared/format/clipboard.js';
import { configureCommands } from '../src/core/commands.js';
import { log } from '../src/core/log/index.js';

// A Wednesday, mid-morning local time.
const NOW = new Date(2025, 2, 5, 10, 30);
const day = (offset) => {
  const d = new Date(2025, 2, 5 + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

test('escaping and names', () => {
  assert.equal(esc(`<a href="x">l'été & co</a>`), '&lt;a href=&quot;x&quot;&gt;l&#39;été &amp; co&lt;/a&gt;');
  assert.equal(esc(null), '');
  assert.equal(esc(42), '42');
  assert.equal(escapeRegExp('a.b*c(d)[e]{f}|g\\h^$?+'), 'a\\.b\\*c\\(d\\)\\[e\\]\\{f\\}\\|g\\\\h\\^\\$\\?\\+');
  assert.equal(guessNomFromEmail('jean-pierre.DURAND@ecole.fr'), 'Jean Pierre Durand');
  assert.equal(guessNomFromEmail('marie__curie@x.fr'), 'Marie Curie');
  assert.equal(guessNomFromEmail('@x.fr'), '');
});

test('agreement', () => {
  const forms = { m: 'inscrit', f: 'inscrite', x: 'inscrit·e' };
  assert.equal(accordEleve('Garçon', forms), 'inscrit');
  assert.equal(accordEleve(' fille ', forms), 'inscrite');
  assert.equal(accordEleve('M', forms), 'inscrit');
  assert.equal(accordEleve('', forms), 'inscrit·e');
  assert.equal(accordEleve(null, forms), 'inscrit·e');
  for (const [n, expected] of [[0, 'élève'], [1, 'élève'], [-1, 'élève'], [1.5, 'élève'], [2, 'élèves'], [-2, 'élèves'], ['3', 'élève'], [Infinity, 'élève']]) {
    assert.equal(accordPluriel(n, 'élève'), expected, String(n));
  }
  assert.equal(accordPluriel(3, 'cheval', 'chevaux'), 'chevaux');
});

test('date labels', () => {
  assert.equal(fmtDateFRShort('2025-03-05T10:00:00Z'), '05/03/2025');
  assert.equal(fmtDateFRShort('pas une date'), 'pas une date');
  assert.equal(fmtDateFRShort(''), '');
  assert.equal(fmtDateFRLong('2025-03-05'), 'mercredi 5 mars 2025');
  assert.equal(fmtDateFRLong('2025-02-30'), '2025-02-30');
  assert.equal(fmtDateFRLong(''), '');
  assert.equal(fmtShortDate('2025-03-03'), '03 mars');
  assert.equal(fmtShortDate('n/a', '?'), '?');
  assert.equal(fmtDateBtnLabel('2025-03-05'), '5 mars 2025');
  assert.equal(fmtDateBtnLabel('x'), '');
  assert.equal(fmtDate(new Date(2025, 2, 5, 8, 7), NOW), '08:07');
  assert.equal(fmtDate(new Date(2025, 2, 4, 23, 59), new Date(2025, 2, 5, 0, 30)), 'Hier');
  assert.equal(fmtDate(new Date(2025, 0, 9, 12), NOW), '09 janv.');
  assert.equal(fmtDate(new Date(2023, 11, 24, 12), NOW), '24/12/23');
  assert.equal(fmtDate('n/a', NOW), '—');
  assert.equal(fmtDate('', NOW), '—');
  assert.equal(fmtDateTime(new Date(2025, 2, 5, 9, 5), NOW), 'Aujourd\'hui, 09:05');
  assert.equal(fmtDateTime(new Date(2025, 2, 4, 9, 5), NOW), 'Hier, 09:05');
  assert.equal(fmtDateTime(new Date(2022, 6, 14, 18, 0), NOW), '14/07/2022, 18:00');
  assert.equal(fmtQuoteDate(new Date(2025, 2, 5, 9, 5)), 'mer. 5 mars 2025 à 09:05');
  assert.equal(fmtQuoteDate('n/a'), '');
});

test('task deadlines, timing and grouping', () => {
  const label = (offset, extra = {}) => fmtTaskDeadline({ deadline: day(offset), ...extra }, NOW);
  assert.equal(label(0), 'Aujourd\'hui');
  assert.equal(label(1), 'Demain');
  assert.equal(label(-1), 'Hier');
  assert.equal(label(5), 'Dans 5 jours');
  assert.equal(label(7), 'Dans 7 jours');
  assert.equal(label(12), '17 mars');
  assert.equal(label(-3), '3 jours de retard');
  assert.equal(label(-3, { status: 'done' }), 'Terminée le 2 mars');
  assert.equal(fmtTaskDeadline({}, NOW), '');
  assert.equal(fmtTaskDeadline({ deadline: 'bientôt' }, NOW), '');

  const status = (task) => taskTimingStatus(task, NOW);
  assert.equal(status({ status: 'done', deadline: day(-5) }), 'done');
  assert.equal(status({ abandoned_at: '2025-01-01' }), 'abandoned');
  assert.equal(status({ deadline: day(-1) }), 'late');
  assert.equal(status({ deadline: day(14) }), 'now');
  assert.equal(status({ deadline: day(60) }), 'soon');
  assert.equal(status({ deadline: day(61) }), 'upcoming');
  assert.equal(status({ rel_month: 9 }), 'now');
  assert.equal(status({ rel_month: 3 }), 'now');
  assert.equal(status({ rel_month: 4 }), 'soon');
  assert.equal(status({ rel_month: 6 }), 'upcoming');
  assert.equal(status({}), 'upcoming');

  const tasks = [
    { title: 'b', deadline: day(-2) }, { title: 'a', deadline: day(-5) }, { title: 'z', deadline: day(0) },
    { title: 'y', deadline: day(0) }, { title: 'c', deadline: day(20) }, { title: 'd', deadline: day(3) },
    { title: 'Élan' }, { title: 'abri' }, { title: 'e', deadline: day(45) },
  ];
  const u = groupTasksByUrgency(tasks, NOW);
  assert.deepEqual(u.late.map((t) => t.title), ['a', 'b']);
  assert.deepEqual(u.today.map((t) => t.title), ['y', 'z']);
  assert.deepEqual(u.soon.map((t) => t.title), ['d', 'c', 'e']);
  assert.deepEqual(u.noDeadline.map((t) => t.title), ['abri', 'Élan']);
  const h = groupTasksByHorizon(tasks, NOW);
  assert.deepEqual(h.thisWeek.map((t) => t.title), ['a', 'b', 'z', 'y', 'd']);
  assert.deepEqual(h.thisMonth.map((t) => t.title), ['c']);
  assert.deepEqual(h.later.map((t) => t.title), ['e', 'abri', 'Élan']);
});

test('base64 of long byte arrays matches the standard encoding', () => {
  const bytes = new Uint8Array(100000).map((_, i) => (i * 31 + 7) % 256);
  const expected = Buffer.from(bytes).toString('base64');
  assert.equal(bytesToBase64(bytes), expected);
  assert.equal(arrayBufferToBase64(bytes.buffer), expected);
  assert.deepEqual(base64ToBytes(expected), bytes);
  assert.equal(bytesToBase64(new Uint8Array([255, 0])), '/wA=');
  assert.throws(() => base64ToBytes('***'));
  assert.equal(imageDataUrl('image/png', 'AAAA'), 'data:image/png;base64,AAAA');
});

test('clipboard: the shell first, the web clipboard next, false and two warnings when both refuse', async (t) => {
  const calls = [];
  configureCommands({ invoke: async (cmd, args) => { calls.push([cmd, args]); throw `Command ${cmd} not found`; } });
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  t.after(() => (saved ? Object.defineProperty(globalThis, 'navigator', saved) : delete globalThis.navigator));
  let webText = null;
  const setWeb = (clipboard) => Object.defineProperty(globalThis, 'navigator', { value: { clipboard }, configurable: true });

  setWeb({ writeText: async () => { throw new Error('refusé'); }, readText: async () => { throw new Error('refusé'); } });
  const before = log.tail(1000).length;
  assert.equal(await copyText(12), false);
  assert.equal(await readText(), null);
  const messages = log.tail(1000).slice(before).map((r) => [r.level, r.context, r.message]);
  assert.deepEqual(messages, [
    ['warn', 'clipboard', 'plugin writeText failed, fallback navigator'],
    ['warn', 'clipboard', 'navigator.clipboard.writeText failed'],
    ['warn', 'clipboard', 'plugin readText failed, fallback navigator'],
    ['warn', 'clipboard', 'navigator.clipboard.readText failed'],
  ]);
  assert.deepEqual(calls[0], ['plugin:clipboard-manager|write_text', { text: '12' }]);

  setWeb({ writeText: async (v) => { webText = v; }, readText: async () => webText });
  assert.equal(await copyText('bonjour'), true);
  assert.equal(await readText(), 'bonjour');

  configureCommands({
    invoke: async (cmd, args) => {
      if (cmd === 'plugin:clipboard-manager|read_text') return 'du presse-papiers';
      if (cmd === 'plugin:clipboard-manager|write_text') webText = `shell:${args.text}`;
      return null;
    },
  });
  assert.equal(await copyText('x'), true);
  assert.equal(webText, 'shell:x');
  assert.equal(await readText(), 'du presse-papiers');
});
