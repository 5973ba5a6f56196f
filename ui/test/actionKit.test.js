// The helpers shared by action handlers: parsing, the UPDATE builder, row mapping,
// journal search text and the school-year dates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildUpdate, dateOnly, deleteByIdHandler, getByIdHandler, journalSearchText, mapRow, nowSqlUtc, parseJsonColumns,
  parseJsonOr, toBool, toInt, toIsoTimestamp, toText,
} from '../src/core/api/kit.js';
import {
  eventsInSchoolYear, planningYearOf, schoolYearOf, schoolYearOfText, schoolYearRange, schoolYearSpan, yearLabel,
} from '../src/core/api/schoolYearDates.js';

test('value parsing', () => {
  for (const [v, r] of [['12abc', 12], [' 7', 7], ['-3', -3], ['x', 0], [null, 0], [undefined, 0], [4.9, 4]]) assert.equal(toInt(v), r, String(v));
  assert.equal(toInt('x', -1), -1);
  assert.equal(toText(null, 'd'), 'd');
  assert.equal(toText('  a '), 'a');
  assert.equal(toText(0), '0');
  for (const [v, r] of [[true, true], [1, true], ['1', true], ['true', true], ['yes', false], [2, false], ['TRUE', false]]) assert.equal(toBool(v), r, String(v));
  assert.deepEqual(parseJsonOr('[1]', null), [1]);
  assert.equal(parseJsonOr('', 'f'), 'f');
  assert.equal(parseJsonOr('{', 'f'), 'f');
  assert.equal(toIsoTimestamp('2025-09-01 08:30:00'), '2025-09-01T08:30:00');
  assert.equal(toIsoTimestamp('pas une date'), null);
  assert.equal(toIsoTimestamp(''), null);
  assert.equal(dateOnly('2025-09-01 08:30:00'), '2025-09-01');
  assert.equal(dateOnly('01/09/2025'), null);
  assert.match(nowSqlUtc(), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
});

test('buildUpdate numbers only the present fields and puts the id last', () => {
  const fields = [
    { param: 'title', col: 'title', coerce: (v) => String(v).trim(), validate: (v) => (String(v).trim() ? '' : 'Titre vide') },
    { param: 'done', col: 'completed', coerce: (v) => (v ? 1 : 0), extraSql: (v) => (v ? "completed_at=datetime('now')" : 'completed_at=NULL') },
    { param: 'note', col: 'notes', coerce: (v) => v ?? null, presence: 'defined' },
  ];
  assert.deepEqual(buildUpdate('tasks', fields, { title: ' A ', done: true, note: undefined }, { id: 9, touchUpdatedAt: 'sqlNow' }), {
    ok: true,
    sql: "UPDATE tasks SET title=$1, completed=$2, completed_at=datetime('now'), updated_at=datetime('now') WHERE id=$3",
    args: ['A', 1, 9],
  });
  const iso = buildUpdate('tasks', fields, { note: 'n' }, { id: 2, idCol: 'task_id', touchUpdatedAt: 'isoParam' });
  assert.equal(iso.sql, 'UPDATE tasks SET notes=$1, updated_at=$2 WHERE task_id=$3');
  assert.equal(iso.args.length, 3);
  assert.deepEqual(buildUpdate('tasks', fields, { title: '  ' }, { id: 1 }), { ok: false, error: 'Titre vide' });
  assert.deepEqual(buildUpdate('tasks', fields, {}, { id: 1 }), { ok: false, error: 'Nothing to update' });
  assert.deepEqual(buildUpdate('tasks', fields, { other: 1 }, { id: 1, emptyError: 'Rien' }), { ok: false, error: 'Rien' });
});

test('row mapping and JSON columns', () => {
  const row = { name: '', d: 0, n: '12', flag: 1, tags: '["a"]', bad: '{', raw: 5 };
  assert.deepEqual(
    mapRow(row, {
      name: { type: 'string', fallback: '—' }, date: { type: 'date', col: 'd' }, count: { type: 'int', col: 'n' },
      flag: { type: 'bool' }, tags: { type: 'json' }, bad: { type: 'json', fallback: {} }, raw: { type: 'other' },
    }),
    { name: '—', date: null, count: 12, flag: true, tags: ['a'], bad: {}, raw: 5 },
  );
  assert.deepEqual(parseJsonColumns([{ tags_json: '["x"]', meta: '{' }], [['tags', 'tags_json'], ['meta', 'meta', null]]), [{ tags: ['x'], meta: null }]);
});

test('the id handlers refuse a missing id and report a missing row', async () => {
  const statements = [];
  const db = {
    execute: async (sql, values) => statements.push([sql, values]),
    select: async (_sql, [id]) => (id === 4 ? [{ id: 4, name: 'CP' }] : []),
  };
  assert.deepEqual(await deleteByIdHandler('rpe_members')(db, { id: '0' }), { ok: false, error: 'Missing id' });
  assert.deepEqual(await deleteByIdHandler('rpe_members')(db, { id: '5' }), { ok: true });
  assert.deepEqual(statements, [['DELETE FROM rpe_members WHERE id = $1', [5]]]);
  const get = getByIdHandler('classes', ['id', 'name'], (r) => ({ ...r, label: r.name.toLowerCase() }));
  assert.deepEqual(await get(db, { id: 4 }), { ok: true, item: { id: 4, name: 'CP', label: 'cp' } });
  assert.deepEqual(await get(db, { id: 3 }), { ok: false, error: 'Not found' });
  assert.deepEqual(await get(db, {}), { ok: false, error: 'Missing id' });
});

test('journal search text', () => {
  const cases = [
    ['', ''],
    [null, ''],
    ['Vu @[Léa Martin](student:12) et @[CE1](Class:3)', 'Vu @Léa Martin et @CE1'],
    ['<p>Un</p><p>Deux</p>ligne<br/>suite<BR>fin', 'Un Deux ligne suite fin'],
    ['<h2>Titre</h2><ul><li>a</li><li>b</li></ul><blockquote>c</blockquote>', 'Titre a b c'],
    ['a&nbsp;&amp;&lt;b&gt;&quot;c&quot; l&#39;un l&apos;autre &amp;lt;', 'a &<b>"c" l\'un l\'autre &lt;'],
    ['  beaucoup   de\n\tblancs  ', 'beaucoup de blancs'],
    ['<span style="x">mot</span>collé', 'mot collé'],
  ];
  for (const [input, expected] of cases) assert.equal(journalSearchText(input), expected, String(input));
});

test('school years run from 1 August; planning looks ahead from June', () => {
  assert.deepEqual(schoolYearRange(2025), { from: '2025-08-01', to: '2026-07-31' });
  const cases = [['2025-07-31', 2024, 2025], ['2025-08-01', 2025, 2025], ['2026-05-31', 2025, 2025], ['2026-06-01', 2025, 2026], ['2026-01-10', 2025, 2025]];
  for (const [day, school, planning] of cases) {
    const [y, m, d] = day.split('-').map(Number);
    assert.equal(schoolYearOf(new Date(y, m - 1, d)), school, day);
    assert.equal(planningYearOf(new Date(y, m - 1, d)), planning, day);
    assert.equal(schoolYearOfText(day), school, day);
  }
  assert.equal(schoolYearOfText('n/a'), schoolYearOf());
  assert.equal(yearLabel(2025), '2025-2026');
  assert.deepEqual(schoolYearSpan('2026-03-01', '2024-09-01'), { from: '2024-08-01', to: '2026-07-31' });
  const events = [{ event_date: '2025-08-01 09:00' }, { event_date: '2026-07-31' }, { event_date: '2026-08-01' }, { event_date: '2025-07-31' }];
  assert.deepEqual(eventsInSchoolYear(events, 2025), events.slice(0, 2));
});
