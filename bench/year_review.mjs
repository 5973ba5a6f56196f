// Benchmark: the year review's counters on a school database of 60,000 mails, through the
// real SQL channel (build/vantrel-sql or $VANTREL_SQL) as the home reads them, against the
// peer: the sqlite3 tool running seven plain reference statements (one per counter, months
// grouped with strftime) on the same file, timed by its own timer. Prints both medians and
// their ratio (target: at most 2).
//   node bench/year_review.mjs
import '../ui/scripts/nodeRawImports.mjs';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const { openChannelDb } = await import('../ui/scripts/channelDriver.mjs');
const { ensureSchema } = await import('../ui/src/core/db/schema.js');
const { setDbLogger } = await import('../ui/src/core/db/log.js');
const { yearReviewCounters } = await import('../ui/src/features/home/yearReview.js');
setDbLogger({ info() {}, warn() {}, error() {} });

const RUNS = 7;
const TARGET = 2;
const dir = mkdtempSync(path.join(tmpdir(), 'vantrel-bench-'));
const file = path.join(dir, 'vantrel.db');
const sqlite3 = (sql) => execFileSync('sqlite3', [file], { input: sql, encoding: 'utf8', maxBuffer: 1 << 26 });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const from = new Date(2025, 8, 1);
const to = new Date(2026, 6, 10);

// The same counts as plainly as SQLite says them: one GROUP BY month each.
const REFERENCE = `
SELECT strftime('%Y-%m', received_at) AS m, COUNT(*) FROM mails
  WHERE folder NOT IN ('__TRASH__', '__BOUNCES__', '__QUARANTINE_DIGEST__') AND received_at >= '2025-08-31 22:00:00' AND received_at < '2026-07-09 22:00:00' GROUP BY m;
SELECT strftime('%Y-%m', created_at) AS m, COUNT(*) FROM mail_absences WHERE created_at >= '2025-08-31 22:00:00' AND created_at < '2026-07-09 22:00:00' GROUP BY m;
SELECT strftime('%Y-%m', completed_at) AS m, COUNT(*) FROM tasks WHERE status = 'done' AND completed_at >= '2025-08-31 22:00:00' AND completed_at < '2026-07-09 22:00:00' GROUP BY m;
SELECT strftime('%Y-%m', created_at) AS m, COUNT(*) FROM direction_journal WHERE kind = 'cr' AND created_at >= '2025-08-31 22:00:00' AND created_at < '2026-07-09 22:00:00' GROUP BY m;
SELECT substr(event_date, 1, 7) AS m, COUNT(*) FROM events WHERE (category = 'conseil_ecole' OR lower(title) LIKE '%conseil d%cole%') AND substr(event_date, 1, 10) BETWEEN '2025-09-01' AND '2026-07-10' GROUP BY m;
SELECT strftime('%Y-%m', finished_at) AS m, COUNT(*), SUM(sent_count) FROM mail_campaigns WHERE status IN ('done', 'cancelled') AND sent_count > 0 AND finished_at >= '2025-08-31 22:00:00' AND finished_at < '2026-07-09 22:00:00' GROUP BY m;
SELECT strftime('%Y-%m', occurred_at / 1000, 'unixepoch') AS m, SUM(seconds) FROM time_saved_actions WHERE occurred_at >= ${from.getTime()} AND occurred_at < ${to.getTime()} GROUP BY m;
`;

try {
  let db = await openChannelDb(file);
  await ensureSchema(db);
  await db.end();
  sqlite3(`
    INSERT INTO mails (provider, origin_account_email, origin_mailbox, origin_uid, identity_key, folder, to_json, received_at, subject)
      SELECT 'zimbra', 'dir@ac-test.fr', 'INBOX', value, '<' || value || '@ex>', CASE WHEN value % 20 = 0 THEN '__TRASH__' ELSE 'INBOX' END, '[]',
             datetime('2025-01-01', '+' || (value % 600) || ' days', '+' || (value % 86400) || ' seconds'), 'Objet ' || value
      FROM generate_series(1, 60000);
    INSERT INTO mail_absences (student_name, created_at) SELECT 'Élève ' || value, datetime('2025-09-01', '+' || (value % 300) || ' days') FROM generate_series(1, 2000);
    INSERT INTO tasks (title, status, completed_at) SELECT 'Tâche ' || value, 'done', datetime('2025-09-01', '+' || (value % 300) || ' days') FROM generate_series(1, 1500);
    INSERT INTO direction_journal (entry_date, title, kind, created_at) SELECT '2025-10-01', 'CR', 'cr', datetime('2025-09-01', '+' || (value % 300) || ' days') FROM generate_series(1, 300);
    INSERT INTO events (title, event_date, category) SELECT 'Conseil d''école', date('2025-09-01', '+' || (value * 7) || ' days'), NULL FROM generate_series(1, 40);
    INSERT INTO mail_campaigns (kind, label, status, sent_count, finished_at) SELECT 'x', 'c', 'done', 20, datetime('2025-09-01', '+' || (value * 5) || ' days') FROM generate_series(1, 60);
    INSERT INTO time_saved_actions (receipt, action, occurred_at, seconds) SELECT 'r' || value, 'do_mail_classe', ${from.getTime()} + value * 3000000, 30 FROM generate_series(1, 8000);
  `);

  db = await openChannelDb(file);
  const counters = await yearReviewCounters(db, { from, to }); // warm the page cache
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    const t0 = performance.now();
    await yearReviewCounters(db, { from, to });
    times.push(performance.now() - t0);
  }
  await db.end();

  // One sqlite3 process, its page cache warmed by a first round as the channel's is.
  const out = sqlite3(`.timer on\n${REFERENCE.repeat(RUNS + 1)}`);
  const each = [...out.matchAll(/Run Time: real ([\d.]+)/g)].map((m) => Number(m[1]) * 1000);
  const peer = [];
  for (let i = 1; i <= RUNS; i += 1) peer.push(each.slice(i * 7, i * 7 + 7).reduce((a, b) => a + b, 0));

  const ms = median(times);
  const peerMs = median(peer);
  const ratio = ms / peerMs;
  console.log(`year review counters, 60000 mails: ${counters.mails.reduce((a, b) => a + b, 0)} mails counted over ${counters.months.length} months`);
  console.log(`through the SQL channel: median ${ms.toFixed(1)} ms over ${RUNS} runs`);
  console.log(`peer (sqlite3, seven reference statements): median ${peerMs.toFixed(1)} ms; ratio ${ratio.toFixed(2)} (target ≤ ${TARGET})`);
  if (ratio > TARGET) process.exitCode = 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
