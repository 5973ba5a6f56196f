import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openChannelDb } from '../../../../scripts/channelDriver.mjs';
import { schema, runner, sqlite3, one, tempFile } from './support.mjs';

const here = new URL('.', import.meta.url);
const read = (name) => readFileSync(new URL(name, here), 'utf8');

/** The handle, with the driver killed by SIGKILL right after its k-th request went out. */
function killedAfter(db, k) {
  let sent = 0;
  const wrap = (fn) => async (sql, values) => {
    if (sent >= k) throw new Error('driver killed');
    sent += 1;
    const answer = fn(sql, values);
    if (sent === k) db.driver.child.kill('SIGKILL');
    return answer;
  };
  return { select: wrap((s, v) => db.select(s, v)), execute: wrap((s, v) => db.execute(s, v)), sent: () => sent };
}

const USER_ROWS = ['students', 'contacts', 'student_parents', 'class_teachers', 'event_attendees', 'attachment_filings', 'mails', 'classes'];

test('opening a version-18 database killed at twenty moments in a row still ends at 39 with its rows', async () => {
  const { file, cleanup } = tempFile();
  try {
    sqlite3(file, `${read('../schema/010MailStore.sql')}\n${read('fixtures/oldSchool.sql')}\n${read('fixtures/v18.sql')}`);
    const before = Object.fromEntries(USER_ROWS.map((t) => [t, Number(sqlite3(file, `SELECT count(*) FROM ${t};`).trim())]));
    // A fixed pseudo-random sequence of kill points over the ~950 requests of a first opening.
    let seed = 12345;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let i = 0; i < 20; i += 1) {
      const db = await openChannelDb(file);
      const handle = killedAfter(db, 1 + Math.floor(next() * 950));
      await schema.ensureSchema(handle).catch(() => {});
      await db.end();
    }
    const db = await openChannelDb(file);
    try {
      await schema.ensureSchema(db);
      assert.equal(await runner.readUserVersion(db), 39);
      assert.equal((await one(db, 'PRAGMA integrity_check')).integrity_check, 'ok');
      assert.deepEqual(await db.select('PRAGMA foreign_key_check', []), []);
      for (const t of USER_ROWS) assert.equal(Number((await one(db, `SELECT count(*) AS n FROM ${t}`)).n), before[t], t);
    } finally {
      await db.end();
    }
  } finally {
    cleanup();
  }
});

test('a driver killed right after the Paris-time conversion answered does not shift the times twice', async () => {
  const { file, cleanup } = tempFile();
  try {
    sqlite3(file, `${read('../schema/010MailStore.sql')}\n${read('fixtures/oldSchool.sql')}\n${read('fixtures/v18.sql')}`);
    const db = await openChannelDb(file);
    let killed = false;
    const wrap = (fn) => async (sql, values) => {
      if (killed) throw new Error('driver killed');
      const answer = await fn(sql, values);
      if (/UPDATE appel_mobile_imports\s+SET submitted_at/.test(sql)) {
        killed = true;
        db.driver.child.kill('SIGKILL');
      }
      return answer;
    };
    await schema.ensureSchema({ select: wrap((s, v) => db.select(s, v)), execute: wrap((s, v) => db.execute(s, v)) }).catch(() => {});
    await db.end();
    assert.ok(killed);
    const again = await openChannelDb(file);
    try {
      await schema.ensureSchema(again);
      assert.equal(await runner.readUserVersion(again), 39);
      assert.equal((await one(again, 'SELECT submitted_at FROM appel_mobile_imports')).submitted_at, '2025-07-01 08:00:00');
    } finally {
      await again.end();
    }
  } finally {
    cleanup();
  }
});
