import { test } from 'node:test';
import assert from 'node:assert/strict';

const { createNavHistory, navLabel, navKey, NAV_LIMIT } = await import('../src/features/shell/navHistory.js');

// A history on a hand-driven clock.
function manualHistory() {
  let now = 0;
  const timers = new Map();
  let next = 1;
  const history = createNavHistory({
    setTimer: (fn, ms) => { const id = next++; timers.set(id, { at: now + ms, fn }); return id; },
    clearTimer: (id) => timers.delete(id),
  });
  const advance = (ms) => {
    now += ms;
    for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at <= now && timers.has(id)) {
        timers.delete(id);
        t.fn();
      }
    }
  };
  return { history, advance };
}
const place = (tab, extra = {}) => ({ tab, mode: tab, sel: {}, ...extra });

test('ten renders within 100 ms make one entry; the 61st entry drops the oldest', () => {
  const { history, advance } = manualHistory();
  for (let i = 0; i < 10; i += 1) {
    history.recordNav(place('mails', { sel: { mail: { id: i, subject: `m${i}` } } }));
    advance(10);
  }
  advance(200);
  assert.equal(history.entries().length, 1);
  assert.equal(history.entries()[0].label, 'Mails · m9');
  for (let i = 0; i < NAV_LIMIT; i += 1) {
    history.recordNav(place('school', { sel: { studentId: i, student: { first_name: 'Élève', last_name: String(i) } } }));
    history.flushNav();
  }
  const entries = history.entries();
  assert.equal(entries.length, NAV_LIMIT);
  assert.equal(entries[0].label, 'Élèves · Élève 0');
  let seen;
  history.onNavChange((s) => { seen = s; });
  assert.equal(seen.canBack, true);
  assert.equal(seen.backLabel, 'Élèves · Élève 58');
});

test('the same place twice keeps one entry; Back then a new place drops Forward; a refused restore stays', async () => {
  const { history, advance } = manualHistory();
  const restored = [];
  let refuse = false;
  history.setNavRestorer(async (entry) => { restored.push(entry.tab); return !refuse; });
  let seen;
  history.onNavChange((s) => { seen = s; });
  for (const tab of ['mails', 'mails', 'school', 'journal']) {
    history.recordNav(place(tab));
    history.flushNav();
  }
  assert.equal(history.entries().length, 3);
  assert.equal(await history.navBack(), true);
  assert.equal(await history.navBack(), true);
  assert.deepEqual(restored, ['school', 'mails']);
  assert.equal(seen.canForward, true);
  assert.equal(seen.forwardLabel, 'Élèves');
  // Records made during a restore and for 180 ms after are dropped.
  history.recordNav(place('taches'));
  history.flushNav();
  assert.equal(history.entries().length, 3);
  advance(200);
  history.recordNav(place('taches'));
  history.flushNav();
  assert.deepEqual(history.entries().map((e) => e.tab), ['mails', 'taches']);
  assert.equal(seen.canForward, false);
  assert.equal(await history.navForward(), false);
  refuse = true;
  assert.equal(await history.navBack(), false);
  assert.equal(seen.canBack, true);
  assert.equal(seen.backLabel, 'Mails');
});

test('labels and keys of entries', () => {
  const cases = [
    [{ tab: 'school', sel: { schoolScope: { kind: 'evaluations' } } }, 'Élèves · Évaluations nationales'],
    [{ tab: 'school', sel: { schoolScope: { kind: 'class' } } }, 'Élèves · Classe'],
    [{ tab: 'school', sel: { schoolScope: { kind: 'device', deviceId: 'all' } } }, 'Élèves · Tous les dispositifs'],
    [{ tab: 'taches', sel: { task: { id: 3 } } }, 'taches · tâche'],
    [{ tab: 'journal', sel: { journalEntry: { text: 'x'.repeat(60) } } }, `Journal · ${'x'.repeat(40)}`],
    [{ tab: 'mails', sel: { mail: { id: 1, subject: '' } } }, 'Mails · (sans objet)'],
    [{ tab: 'mails', sel: { folder: 'INBOX' } }, 'Mails · Boîte nominative'],
    [{ tab: 'mails', sel: { folder: 'Archives/2025\\Juin' } }, 'Mails · Juin'],
    [{ tab: 'documents', sel: { docNav: { k: 'folder', path: 'Élèves/CM2' } } }, 'Documents · CM2'],
    [{ sel: {} }, 'Vue'],
  ];
  for (const [entry, label] of cases) assert.equal(navLabel(entry), label, JSON.stringify(entry));
  const a = navKey({ tab: 'mails', mode: 'read', sel: { mail: { id: 7 }, folder: 'INBOX' } });
  assert.equal(a, navKey({ tab: 'mails', mode: 'read', sel: { mail: { id: 7, subject: 'autre' }, folder: 'INBOX' } }));
  assert.notEqual(a, navKey({ tab: 'mails', mode: 'read', sel: { mail: { id: 8 }, folder: 'INBOX' } }));
});
