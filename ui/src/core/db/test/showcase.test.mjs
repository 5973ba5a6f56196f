// The demonstration school at opening, on real files: the clock moved to its day, the
// classes given their year, the remembered views reset. The clock shift is global to
// the process, as it is to the page: this suite runs alone in its file.
import test from 'node:test';
import assert from 'node:assert/strict';
import { recordLogs, sqlite3, withDb } from './support.mjs';

const { applyShowcaseClock, resetShowcaseViewMarkers, SHOWCASE_VIEW_MARKERS } = await import('../showcase.js');
const RealDate = Date;

// A demonstration database of an older shape, where a class year may still be NULL.
async function withShowcase(settings, fn) {
  return withDb(async (db, file) => {
    sqlite3(file, `
      CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT (datetime('now')));
      CREATE TABLE classes (id INTEGER PRIMARY KEY, name TEXT NOT NULL, year TEXT, updated_at TEXT NOT NULL DEFAULT '2020-01-01 00:00:00');
      INSERT INTO classes (id, name, year) VALUES (1, 'CP', NULL), (2, 'CE1', ''), (3, 'CM2', '2024-2025');
      ${Object.entries(settings).map(([k, v]) => `INSERT INTO settings (key, value) VALUES ('${k}', '${v}');`).join('\n')}
    `);
    return fn(db, file);
  });
}

const classesOf = (file) => sqlite3(file, "SELECT id, quote(year), updated_at <> '2020-01-01 00:00:00' FROM classes ORDER BY id").trim();
const todayText = () => {
  const d = new RealDate();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

test('not a demonstration school, or no valid day: no shift and no repair', async () => {
  for (const settings of [{ showcase_seed: '   ', showcase_today: '2026-10-21' }, { showcase_today: '2026-10-21' },
    { showcase_seed: 'demo', showcase_today: '2026-02-30' }, { showcase_seed: 'demo', showcase_today: '21/10/2026' }]) {
    await withShowcase(settings, async (db, file) => {
      assert.equal(await applyShowcaseClock(db), 0, JSON.stringify(settings));
      assert.equal(classesOf(file), "1|NULL|0\n2|''|0\n3|'2024-2025'|0");
    });
  }
  assert.equal(Date, RealDate);
});

test('a demonstration day equal to today repairs the classes and moves no clock', async () => {
  const today = todayText();
  const logs = recordLogs();
  await withShowcase({ showcase_seed: 'demo', showcase_today: today }, async (db, file) => {
    assert.equal(await applyShowcaseClock(db), 0);
    const d = new RealDate();
    const start = d.getMonth() >= 8 ? d.getFullYear() : d.getFullYear() - 1;
    assert.equal(classesOf(file), `1|'${start}-${start + 1}'|1\n2|'${start}-${start + 1}'|1\n3|'2024-2025'|0`);
    assert.deepEqual(logs.find((l) => l.scope === 'showcase.classes').data, { annee: `${start}-${start + 1}`, classes: 2 });
  });
  assert.equal(Date, RealDate);
});

test('the demonstration day "2026-10-21": now falls on that day at the real time of day, once per page', async () => {
  const logs = recordLogs();
  await withShowcase({ showcase_seed: 'démo 2026', showcase_today: '2026-10-21' }, async (db, file) => {
    const offset = await applyShowcaseClock(db);
    const real = new RealDate();
    const shifted = new Date();
    assert.notEqual(offset, 0);
    assert.deepEqual([shifted.getFullYear(), shifted.getMonth(), shifted.getDate()], [2026, 9, 21]);
    assert.ok(Math.abs(shifted.getHours() * 60 + shifted.getMinutes() - (real.getHours() * 60 + real.getMinutes())) <= 1);
    assert.ok(Math.abs(Date.now() - (RealDate.now() + offset)) < 1000);
    assert.ok(shifted instanceof RealDate && shifted instanceof Date);
    assert.equal(new Date(2020, 0, 1).getFullYear(), 2020);
    assert.equal(new Date('2021-05-06T00:00:00Z').toISOString(), '2021-05-06T00:00:00.000Z');
    assert.equal(Date.UTC(2020, 0, 1), RealDate.UTC(2020, 0, 1));
    assert.match(Date(), /2026/);
    assert.equal(classesOf(file), "1|'2026-2027'|1\n2|'2026-2027'|1\n3|'2024-2025'|0");
    assert.deepEqual(logs.find((l) => l.scope === 'showcase.classes').message, 'classes de démonstration rattachées à leur année');
    const clock = logs.find((l) => l.scope === 'showcase.clock');
    assert.equal(clock.message, 'horloge décalée sur le jour de démonstration');
    assert.deepEqual(clock.data, { jour: '2026-10-21', decalage_jours: Math.round(offset / 86400000) });
  });
  // A second opening keeps the first offset.
  await withShowcase({ showcase_seed: 'démo', showcase_today: '2027-01-05' }, async (db) => {
    await applyShowcaseClock(db);
    assert.equal(new Date().getDate(), 21);
  });
});

test('the remembered views of a demonstration school start from their defaults', async () => {
  const store = new Map([...SHOWCASE_VIEW_MARKERS.slice(0, 2).map((k) => [k, 'x']), ['vantrel.other', 'y']]);
  globalThis.localStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    removeItem: (k) => store.delete(k),
  };
  try {
    await withShowcase({ showcase_seed: 'demo' }, async (db) => {
      assert.equal(await resetShowcaseViewMarkers(db), 2);
      assert.deepEqual([...store.keys()], ['vantrel.other']);
    });
    store.set(SHOWCASE_VIEW_MARKERS[2], 'x');
    await withShowcase({ showcase_seed: ' ' }, async (db) => {
      assert.equal(await resetShowcaseViewMarkers(db), 0);
      assert.ok(store.has(SHOWCASE_VIEW_MARKERS[2]));
    });
    const logs = recordLogs();
    const broken = { select: async () => { throw new Error('base fermée'); } };
    assert.equal(await resetShowcaseViewMarkers(broken), 0);
    assert.equal(await applyShowcaseClock(broken), 0);
    assert.deepEqual(logs.map((l) => [l.scope, l.message]), [['showcase.views', 'repères non réinitialisés'], ['showcase.clock', 'décalage non appliqué']]);
  } finally {
    delete globalThis.localStorage;
  }
});
