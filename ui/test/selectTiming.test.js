// Timed selects, the slow-statement sampler and its budget, the console trace, and the
// busy retry. Timers are Node's mock timers: no test waits for real time.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { configureCommands } from '../src/core/commands.js';
import { Database } from '../src/core/db/channelDatabase.js';
import { isBusyError, withBusyRetry } from '../src/core/db/busyRetry.js';
import { logSlowStatement, normalizeSelectTiming, selectWithDiagnostics } from '../src/core/db/selectTiming.js';
import {
  BUDGET_KEY, createSlowSelectSampler, reportIdOf, roundDuration, rowBucket, slowSelectSignature,
} from '../src/core/db/slowSelectSampler.js';

const timing = (over = {}) => ({
  schema: 1, engine_version: '2.0.0', command_ms: 10, registry_ms: 1, pool_ms: 2, read_ms: 5, decode_ms: 2, ...over,
});
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
};
const sha256 = (text) => createHash('sha256').update(text).digest();
const reportId = (signature) => sha256(`slow-select-v1|${signature}`).toString('hex');

// The page's digest answers on another thread; here it answers at once, so that a flush
// settles within a few turns of the event loop.
const realDigest = globalThis.crypto.subtle.digest.bind(globalThis.crypto.subtle);
Object.defineProperty(globalThis.crypto.subtle, 'digest', {
  configurable: true,
  value: async (algorithm, data) => new Uint8Array(createHash('sha256').update(data).digest()).buffer,
});

test('a report identifier is the SHA-256 of the tagged signature, as the page computes it', async () => {
  const signature = 'select * from t where id = ?';
  const page = Buffer.from(await realDigest('SHA-256', new TextEncoder().encode(`slow-select-v1|${signature}`))).toString('hex');
  assert.equal(page, reportId(signature));
  assert.equal(await reportIdOf(signature), reportId(signature));
});

test('a native timing record is trusted only when it adds up and names a plain version', () => {
  const cases = [
    ['parts equal to command + 2', timing({ read_ms: 7 }), true],
    ['parts equal to command + 3', timing({ read_ms: 8 }), false],
    ['schema 2', timing({ schema: 2 }), false],
    ['pre-release version', timing({ engine_version: '2.0.0-beta' }), false],
    ['a group of five digits', timing({ engine_version: '12345.0.0' }), false],
    ['two groups', timing({ engine_version: '2.0' }), false],
    ['negative duration', timing({ pool_ms: -1 }), false],
    ['above 99,999,999', timing({ command_ms: 100000000 }), false],
    ['not finite', timing({ decode_ms: Number.NaN }), false],
    ['a duration as text', timing({ pool_ms: '2' }), false],
    ['missing duration', { ...timing(), read_ms: undefined }, false],
    ['nothing', null, false],
  ];
  for (const [name, raw, kept] of cases) assert.equal(normalizeSelectTiming(raw) !== null, kept, name);
  const extra = normalizeSelectTiming({ decode_ms: 2, extra: 'x', ...timing() });
  assert.deepEqual(Object.keys(extra), ['schema', 'engine_version', 'command_ms', 'registry_ms', 'pool_ms', 'read_ms', 'decode_ms']);
});

test('selectWithDiagnostics asks the channel for timing only for genuine handles', async () => {
  const replies = [];
  const calls = [];
  configureCommands({ invoke: async (cmd, args) => (calls.push([cmd, args]), replies.shift()) });
  const db = new Database('sqlite:/x/vantrel.db');
  replies.push({ rows: [{ a: 1 }], diagnostic: timing() });
  assert.deepEqual(await selectWithDiagnostics(db, 'SELECT 1', undefined, db.select, true), { rows: [{ a: 1 }], timing: timing() });
  assert.deepEqual(calls[0], ['plugin:sql|select', { db: 'sqlite:/x/vantrel.db', query: 'SELECT 1', values: [], diagnostics: true }]);
  replies.push([{ a: 2 }]);
  assert.deepEqual(await selectWithDiagnostics(db, 'SELECT 2', [], db.select, true), { rows: [{ a: 2 }], timing: null });
  replies.push({ rows: 'non' });
  await assert.rejects(selectWithDiagnostics(db, 'SELECT 3', [], db.select, true), { message: 'invalid_sql_select_response' });
  replies.push({ rows: [], diagnostic: timing({ schema: 9 }) });
  assert.equal((await selectWithDiagnostics(db, 'SELECT 4', [], db.select, true)).timing, null);

  const double = { select: async (q, v) => [{ q, v }] };
  assert.deepEqual(await selectWithDiagnostics(double, 'SELECT 5', [1], double.select, false), { rows: [{ q: 'SELECT 5', v: [1] }], timing: null });
  assert.equal(calls.length, 4);
});

test('statement signatures: words in lower case, literals and parameters as ?', () => {
  const same = [
    'SELECT * FROM t WHERE id = 5',
    'select  *  from T   where ID = 5',
    'SELECT * FROM t WHERE id = $1',
    'SELECT * FROM t -- commentaire\nWHERE id = :id',
    'SELECT * /* bloc */ FROM t WHERE id = 0x1F',
  ];
  for (const q of same) assert.equal(slowSelectSignature(q), 'select * from t where id = ?', q);
  const cases = [
    ['SELECT "nom" FROM t', 'select ? from t'],
    ["SELECT x'00ff', 'l''école', 1.5e3, .5 FROM t", 'select ? , ? , ? , ? from t'],
    ['SELECT [a b], `c` FROM élèves WHERE n = ?2', 'select ? , ? from élèves where n = ?'],
    ['SELECT t1.c FROM t1 /* jamais fermé', 'select t1 . c from t1'],
  ];
  for (const [q, sig] of cases) assert.equal(slowSelectSignature(q), sig, q);
  assert.equal(slowSelectSignature(42), null);
  assert.equal(slowSelectSignature('x'.repeat(65537)), null);
  assert.equal(slowSelectSignature('x'.repeat(65536)), 'x'.repeat(65536));
});

test('durations round up to 100 ms under an hour; row counts to powers of two', () => {
  for (const [d, r] of [[-5, 0], [0, 0], [1, 100], [100, 100], [101, 200], [5e6, 3600000]]) assert.equal(roundDuration(d), r, String(d));
  for (const [n, b] of [[0, 0], [-1, 0], [1, 1], [3, 4], [1024, 1024], [1025, 2048], [5e6, 1048576]]) assert.equal(rowBucket(n), b, String(n));
});

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
  };
}

// Runs fn with Node's mock timers in place of setTimeout.
async function withMockTimers(fn) {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    await fn();
  } finally {
    mock.timers.reset();
  }
}

// A sampler on a fake clock and storage; flush() moves the mock timers past one flush.
function harness({ storage = memoryStorage(), start = 1_700_000_000_000 } = {}) {
  const reports = [];
  const clock = { t: start };
  const sampler = createSlowSelectSampler({ emit: (r) => reports.push(r), now: () => clock.t, storage });
  const flush = async () => {
    clock.t += 60000;
    mock.timers.tick(60000);
    await settle();
  };
  return { reports, clock, sampler, storage, flush };
}

test('the sampler: 500 ms and up, three signatures at a time, one report a minute later', () =>
  withMockTimers(async () => {
  const h = harness();
  h.sampler.observe('SELECT * FROM a', 499, 1, 0, [], null);
  await h.flush();
  assert.equal(h.reports.length, 0);

  h.sampler.observe('SELECT * FROM a WHERE id = 1', 500, 3, 400, [], null);
  h.sampler.observe('SELECT * FROM a WHERE id = 2', 1234, 900, Number.NaN, [], null);
  h.sampler.observe('SELECT * FROM b', 700, 1, 0, [], null);
  h.sampler.observe('SELECT * FROM c', 700, 1, 0, [], null);
  h.sampler.observe('SELECT * FROM d', 700, 1, 0, [], null); // a fourth pending signature
  h.sampler.observe('SELECT value FROM settings WHERE key = $1', 900, 1, 0, ['incident_last'], null);
  await h.flush();
  assert.deepEqual(h.reports, [{
    schema: 1, query_sig: reportId('select * from a where id = ?'), samples: 2, max_ms: 1300, lag_ms: 400,
    rows: 1024, thread_samples: 1, window_ms: 60000,
  }]);
  await h.flush();
  await h.flush();
  await h.flush();
  const ids = ['select * from b', 'select * from c'].map(reportId);
  assert.deepEqual(h.reports.slice(1).map((r) => r.query_sig), ids);
  const budget = JSON.parse(h.storage.getItem(BUDGET_KEY));
  assert.equal(budget.schema, 1);
  assert.equal(budget.entries.length, 3);

  // A reported signature is not sampled again within the day.
  h.sampler.observe('SELECT * FROM b', 900, 1, 0, [], null);
  await h.flush();
  assert.equal(h.reports.length, 3);
  }));

test('the report budget: 12 a day, 3 an hour, and none twice for one signature', () =>
  withMockTimers(async () => {
  const now = 1_700_000_000_000;
  const hex = (i) => i.toString(16).padStart(64, '0');
  const stored = (ages) => JSON.stringify({ schema: 1, entries: ages.map((age, i) => ({ id: hex(i + 1), at: now - age })) });
  const H = 3600000;
  const cases = [
    ['twelve in the day', stored(Array(12).fill(2 * H)), 0],
    ['three in the hour', stored([10, 20, 30]), 0],
    ['eleven in the day, two in the hour', stored([...Array(9).fill(2 * H), 10, 20]), 1],
    ['old entries do not count', stored(Array(12).fill(25 * H)), 1],
    ['unreadable budget', '{', 0],
    ['too long', 'x'.repeat(4097), 0],
    ['an entry with a bad id', JSON.stringify({ schema: 1, entries: [{ id: 'ABC', at: 1 }] }), 0],
  ];
  for (const [name, text, expected] of cases) {
    const h = harness({ storage: memoryStorage({ [BUDGET_KEY]: text }), start: now });
    h.sampler.observe('SELECT * FROM t', 800, 1, 0, [], null);
    await h.flush();
    assert.equal(h.reports.length, expected, name);
  }
  // Reported on an earlier page load: remembered, not emitted again.
  const id = reportId('select * from t');
  const h = harness({ storage: memoryStorage({ [BUDGET_KEY]: JSON.stringify({ schema: 1, entries: [{ id, at: now - H }] }) }), start: now });
  h.sampler.observe('SELECT * FROM t', 800, 1, 0, [], null);
  await h.flush();
  h.sampler.observe('SELECT * FROM t', 800, 1, 0, [], null);
  await h.flush();
  assert.equal(h.reports.length, 0);
  // No storage: no budget, nothing sampled.
  const none = harness({ storage: null });
  none.sampler.observe('SELECT * FROM t', 800, 1, 0, [], null);
  await none.flush();
  assert.equal(none.reports.length, 0);
  }));

test('the native part of an aggregate keeps only timings that fit the measured time and one version', () =>
  withMockTimers(async () => {
  const h = harness();
  const q = 'SELECT * FROM mails';
  h.sampler.observe(q, 800, 10, 0, [], timing({ command_ms: 650, read_ms: 600, registry_ms: 10, pool_ms: 20, decode_ms: 20 }));
  h.sampler.observe(q, 900, 10, 0, [], timing({ command_ms: 903, read_ms: 800 })); // more than measured + 2
  h.sampler.observe(q, 950, 10, 0, [], timing({ engine_version: '2.0.1', command_ms: 900, read_ms: 850 }));
  h.sampler.observe(q, 700, 10, 0, [], timing({ command_ms: 702, read_ms: 690, registry_ms: 0, pool_ms: 0, decode_ms: 0 }));
  await h.flush();
  const [report] = h.reports;
  assert.deepEqual(Object.keys(report), ['schema', 'query_sig', 'samples', 'max_ms', 'rows', 'window_ms', 'thread', 'native']);
  assert.deepEqual(report.thread, { lag_ms: 0, samples: 0 });
  assert.equal(report.samples, 4);
  assert.equal(report.max_ms, 1000);
  assert.deepEqual(report.native, {
    samples: 2, engine_version: '2.0.0', command_ms: 800, registry_ms: 100, pool_ms: 100, read_ms: 700, decode_ms: 100, outside_ms: 200,
  });
  }));

test('the console trace: off by default, grey when the main thread was the cause', () => {
  const lines = [];
  const out = { log: (...args) => lines.push(args) };
  logSlowStatement('SELECT', 800, 'SELECT 1', 3, { lag: 0, out });
  assert.equal(lines.length, 0);
  globalThis.__vantrelSlowLog = true;
  try {
    logSlowStatement('SELECT', 800, '  SELECT\n   *  FROM t  ', 3, { lag: 100, out });
    logSlowStatement('EXEC', 800, 'UPDATE t SET a = 1', '?', { lag: 10, out });
    logSlowStatement('SELECT', 100, 'SELECT 2', 1, { lag: 70, out });
    assert.deepEqual(lines, [
      ['%c[slow SELECT 800ms · 3 rows · lag 100ms] SELECT * FROM t', 'color:#dc2626;font-weight:bold'],
      ['%c[slow EXEC 800ms · lag 10ms] UPDATE t SET a = 1', 'color:#ea580c;font-weight:bold'],
      ['%c[db SELECT 100ms · thread principal occupé ~70ms → requête rapide] SELECT 2', 'color:#9ca3af'],
    ]);
  } finally {
    delete globalThis.__vantrelSlowLog;
  }
});

test('withBusyRetry waits 50 then 150 ms between attempts, for busy failures only', async () => {
  const cases = [
    ['SQLITE_BUSY: x', true], ['error returned from database: (code: 5) database is locked', true],
    ['Database Table Is Locked', true], ['database is busy', true], ['disk I/O error', false],
  ];
  for (const [text, busy] of cases) {
    assert.equal(isBusyError(text), busy, text);
    assert.equal(isBusyError(new Error(text)), busy, text);
  }
  await withMockTimers(async () => {
    // Attempts made after each step of the mock clock: 49 ms, 50 ms, 199 ms, 200 ms.
    let attempts = 0;
    const outcome = withBusyRetry(async () => {
      attempts += 1;
      if (attempts < 3) throw 'database is locked';
      return 'troisième';
    });
    const seen = [];
    for (const step of [0, 49, 1, 149, 1]) {
      mock.timers.tick(step);
      await settle();
      seen.push(attempts);
    }
    assert.deepEqual(seen, [1, 1, 2, 2, 3]);
    assert.equal(await outcome, 'troisième');

    let tries = 0;
    const always = withBusyRetry(async () => {
      tries += 1;
      throw new Error('SQLITE_BUSY');
    });
    always.catch(() => {});
    for (const step of [0, 50, 150]) {
      mock.timers.tick(step);
      await settle();
    }
    await assert.rejects(always, { message: 'SQLITE_BUSY' });
    assert.equal(tries, 3);

    let once = 0;
    await assert.rejects(withBusyRetry(async () => {
      once += 1;
      throw 'constraint failed';
    }));
    assert.equal(once, 1);
  });
});
