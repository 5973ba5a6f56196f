// Benchmark: ensureSchema at the opening of a current school database of
// realistic size (60,000 mails, 300 pupils), through the real SQL channel
// (build/vantrel-sql or $VANTREL_SQL). Prints the median time, its ratio to the
// 400 ms budget and its ratio to the peer: the sqlite3 tool applying the same
// declarative text to the same file in one process.
//   node bench/ensure_schema.mjs
import '../ui/scripts/nodeRawImports.mjs';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const { openChannelDb } = await import('../ui/scripts/channelDriver.mjs');
const { ensureSchema } = await import('../ui/src/core/db/schema.js');
const { SCHEMA_SQL } = await import('../ui/src/core/db/schemaText.js');
const { setDbLogger } = await import('../ui/src/core/db/log.js');
setDbLogger({ info() {}, warn() {}, error() {} });

const BUDGET_MS = 400;
const RUNS = 7;
const dir = mkdtempSync(path.join(tmpdir(), 'vantrel-bench-'));
const file = path.join(dir, 'vantrel.db');
const sqlite3 = (sql) => execFileSync('sqlite3', [file], { input: sql, encoding: 'utf8', maxBuffer: 1 << 26 });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  let db = await openChannelDb(file);
  await ensureSchema(db);
  await db.end();
  sqlite3(`
    INSERT INTO classes (name, year, level) SELECT 'Classe ' || value, '2026-2027', 'CE1' FROM generate_series(1, 12);
    INSERT INTO students (last_name, first_name, class_id, level)
      SELECT 'Nom' || value, 'Prénom' || value, 1 + value % 12, 'CE1' FROM generate_series(1, 300);
    INSERT INTO mails (provider, origin_account_email, origin_mailbox, origin_uid, identity_key, to_json, received_at, subject, body_text)
      SELECT 'zimbra', 'dir@ac-test.fr', 'INBOX', value, '<' || value || '@ex>', '[]',
             datetime('2024-01-01', '+' || (value % 700) || ' days'),
             'Objet ' || value || ' réunion sortie cantine', 'Bonjour, message numéro ' || value || ' au sujet de la classe.'
      FROM generate_series(1, 60000);
  `);

  db = await openChannelDb(file);
  await ensureSchema(db); // warm the page cache
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    const t0 = performance.now();
    await ensureSchema(db);
    times.push(performance.now() - t0);
  }
  await db.end();

  const peer = [];
  for (let i = 0; i < RUNS; i += 1) {
    const t0 = performance.now();
    sqlite3(SCHEMA_SQL);
    peer.push(performance.now() - t0);
  }

  const ms = median(times);
  const peerMs = median(peer);
  console.log(`ensureSchema, 60000 mails / 300 pupils: median ${ms.toFixed(1)} ms over ${RUNS} runs`);
  console.log(`ratio to the ${BUDGET_MS} ms budget: ${(ms / BUDGET_MS).toFixed(2)}`);
  console.log(`peer (sqlite3 applying the declarative text): median ${peerMs.toFixed(1)} ms; ratio ${(ms / peerMs).toFixed(2)}`);
  if (ms > BUDGET_MS) process.exitCode = 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
