// The JSON-lines driver of the SQL channel, as the interface's tests under Node use it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

function startDriver(home) {
  const child = spawn(process.env.VANTREL_SQL, [], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share') },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const answers = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async send(request) {
      child.stdin.write((typeof request === 'string' ? request : JSON.stringify(request)) + '\n');
      const { value } = await answers.next();
      return JSON.parse(value);
    },
    async end() {
      child.stdin.end();
      const [code] = await new Promise((resolve) => child.on('exit', (...a) => resolve(a)));
      return code;
    },
  };
}

test('the driver answers each request line with one answer line', async () => {
  const home = mkdtempSync(join(tmpdir(), 'vantrel-sql-'));
  try {
    const sql = startDriver(home);
    const db = 'sqlite:vantrel.db';
    assert.deepEqual(await sql.send({ cmd: 'load', db }), { ok: true, value: db });
    await sql.send({ cmd: 'execute', db, query: 'CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)', values: [] });
    assert.deepEqual(
      await sql.send({ cmd: 'execute', db, query: "INSERT INTO t(name, data) VALUES ($1, x'00ff')", values: ['Zoé'] }),
      { ok: true, value: [1, 1] },
    );
    const rows = await sql.send({ cmd: 'select', db, query: 'SELECT name, id, data FROM t', values: [] });
    assert.deepEqual(rows, { ok: true, value: [{ name: 'Zoé', id: 1, data: [0, 255] }] });
    assert.deepEqual(Object.keys(rows.value[0]), ['name', 'id', 'data']);

    const timed = await sql.send({ cmd: 'select', db, query: 'SELECT 1 AS x', values: [], diagnostics: true });
    assert.deepEqual(timed.value.rows, [{ x: 1 }]);
    assert.equal(timed.value.diagnostic.schema, 1);

    assert.deepEqual(await sql.send({ cmd: 'select', db: 'x', query: 'SELECT 1', values: [] }), {
      ok: false,
      error: 'database x not loaded',
    });
    assert.deepEqual(await sql.send({ cmd: 'drop' }), { ok: false, error: 'Command plugin:sql|drop not found' });
    assert.equal((await sql.send('not json')).ok, false);
    assert.deepEqual(await sql.send({ cmd: 'close' }), { ok: true, value: true });
    assert.equal(await sql.end(), 0);

    const file = join(home, '.config', 'fr.vantrel.tableaudebord', 'vantrel.db');
    assert.equal(execFileSync('sqlite3', [file, 'SELECT name FROM t']).toString().trim(), 'Zoé');
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// JSON from outside never nests deeper than the channel can serialise back, and an address never
// hides a shorter path behind a NUL: both are clear errors and the next request still works.
test('deep values, out-of-range numbers and NUL addresses are refused, then the driver goes on', async () => {
  const home = mkdtempSync(join(tmpdir(), 'vantrel-sql-'));
  try {
    const sql = startDriver(home);
    const db = 'sqlite:vantrel.db';
    await sql.send({ cmd: 'load', db });
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    const refused = await sql.send(`{"cmd":"select","db":"${db}","query":"SELECT $1 AS v","values":[${deep}]}`);
    assert.equal(refused.ok, false);
    assert.match(refused.error, /JSON trop profond/);
    const overflow = await sql.send(`{"cmd":"select","db":"${db}","query":"SELECT $1 AS v","values":[1e999]}`);
    assert.equal(overflow.ok, false);
    assert.match(overflow.error, /number overflow/);
    const nul = await sql.send({ cmd: 'load', db: 'sqlite:vantrel.db\u0000.autre' });
    assert.deepEqual(nul, { ok: false, error: 'invalid connection url: sqlite:vantrel.db\u0000.autre' });
    // 500 levels still pass, as their compact text.
    const fine = await sql.send({ cmd: 'select', db, query: 'SELECT length($1) AS n', values: [JSON.parse('['.repeat(500) + ']'.repeat(500))] });
    assert.deepEqual(fine, { ok: true, value: [{ n: 1000 }] });
    assert.equal(await sql.end(), 0);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// Requests that carry an id are served together and answered with their id as each is done:
// a statement is not held up behind one that waits. The second writer below waits for the
// file's write lock, which the first holds until it commits; a read goes on meanwhile.
test('requests with an id are served together and answered with it, in the order they end', async () => {
  const home = mkdtempSync(join(tmpdir(), 'vantrel-sql-'));
  try {
    const child = spawn(process.env.VANTREL_SQL, [], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share') },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const answers = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const send = (request) => child.stdin.write(`${typeof request === 'string' ? request : JSON.stringify(request)}\n`);
    const next = async () => JSON.parse((await answers.next()).value);
    const db = 'sqlite:vantrel.db';

    send({ id: 1, cmd: 'load', db });
    assert.deepEqual(await next(), { id: 1, ok: true, value: db });
    send({ id: 2, cmd: 'execute', db, query: 'CREATE TABLE t(n INTEGER)', values: [] });
    assert.deepEqual(await next(), { id: 2, ok: true, value: [0, 0] });
    send({ id: 3, cmd: 'begin', db });
    const first = await next();
    assert.equal(first.id, 3);
    send({ id: 4, cmd: 'steps', transaction: first.value, statements: [{ query: 'INSERT INTO t VALUES (1)', values: [] }] });
    assert.deepEqual(await next(), { id: 4, ok: true, value: [[1, 1]] });

    send({ id: 5, cmd: 'begin', db });
    send({ id: 6, cmd: 'select', db, query: 'SELECT count(*) AS n FROM t', values: [] });
    assert.deepEqual(await next(), { id: 6, ok: true, value: [{ n: 0 }] });
    send({ id: 7, cmd: 'commit', transaction: first.value });
    const ended = [await next(), await next()].sort((a, b) => a.id - b.id);
    assert.deepEqual(ended.map((a) => [a.id, a.ok]), [[5, true], [7, true]]);
    send({ id: 8, cmd: 'rollback', transaction: ended[0].value });
    assert.deepEqual(await next(), { id: 8, ok: true, value: true });

    // A line that does not read still answers under its id; one without an id, in turn.
    send('{"id":9,"cmd":');
    assert.deepEqual(Object.keys(await next()), ['id', 'ok', 'error']);
    send({ cmd: 'select', db, query: 'SELECT n FROM t', values: [] });
    assert.deepEqual(await next(), { ok: true, value: [{ n: 1 }] });
    child.stdin.end();
    assert.equal(await new Promise((resolve) => child.on('exit', resolve)), 0);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
