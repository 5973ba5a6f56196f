// Benchmark: the interface's start on a realistic school database (60,000 mails,
// 300 pupils, 20,000 absences, five years of journal): initDb, the start-up cleanups
// and the fifteen coherence passes, through the real SQL channel (build/vantrel-sql
// or $VANTREL_SQL), with only the program commands faked. The peer is the sqlite3
// tool replaying, in one process and on a copy of the same file, every statement the
// interface sent. Prints the times, the ratio to the peer (target: at most 2) and
// the time to a usable handle (target: under 1 s).
//   node bench/startup_repairs.mjs
import '../ui/scripts/nodeRawImports.mjs';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const { ChannelDriver, openChannelDb } = await import('../ui/scripts/channelDriver.mjs');
const { ensureSchema } = await import('../ui/src/core/db/schema.js');
const { setDbLogger } = await import('../ui/src/core/db/log.js');
const { configureCommands } = await import('../ui/src/core/commands.js');
const client = await import('../ui/src/core/db/client.js');
const { runStartupCleanups } = await import('../ui/src/core/db/startupCleanups.js');
const { runCoherenceAutoRepair } = await import('../ui/src/core/db/coherenceRepair.js');
setDbLogger({ info() {}, warn() {}, error() {} });

const RATIO_TARGET = 2;
const HANDLE_TARGET_MS = 1000;
const dir = mkdtempSync(path.join(tmpdir(), 'vantrel-bench-'));
const file = path.join(dir, 'vantrel.db');
const copy = path.join(dir, 'copy.db');
const sqlite3 = (db, sql) => execFileSync('sqlite3', [db], { input: sql, encoding: 'utf8', maxBuffer: 1 << 28 });

const FIXTURE = `
  UPDATE settings SET value = '1' WHERE key = 'first_run_completed';
  UPDATE settings SET value = 'Ecole/INBOX' WHERE key = 'school_box_path';
  INSERT INTO school_years (year, status) VALUES ('2025-2026', 'open');
  INSERT INTO classes (name, year, level) SELECT 'Classe ' || value, '2025-2026', 'CE1' FROM generate_series(1, 12);
  INSERT INTO students (last_name, first_name, class_id, level)
    SELECT 'Nom' || value, 'Prénom' || value, 1 + value % 12, 'CE1' FROM generate_series(1, 300);
  INSERT INTO mails (provider, origin_account_email, origin_mailbox, origin_uid, identity_key, to_json, received_at,
                     subject, body_text, folder, state, is_unread)
    SELECT 'zimbra', 'dir@ac-test.fr', CASE WHEN value % 500 = 0 THEN '__QUARANTINE__' ELSE 'INBOX' END, value,
           '<' || value || '@ex>', '[]', datetime('now', '-' || (value % 1800) || ' days'),
           'Objet ' || value, 'Bonjour, message numéro ' || value,
           CASE value % 10 WHEN 0 THEN 'Archives' WHEN 1 THEN 'Ecole/INBOX' WHEN 2 THEN 'INBOX/Spam' ELSE 'INBOX' END,
           CASE value % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'done' ELSE 'none' END, value % 3 = 0
    FROM generate_series(1, 60000);
  INSERT INTO attachments (mail_id, filename, size_bytes, storage_path)
    SELECT value, 'piece' || value || '.pdf', 1000 + value, 'att/' || value FROM generate_series(1, 3000);
  INSERT INTO attachment_filings (mail_id, filename, size_bytes, document_path)
    SELECT value, 'piece' || value || '.pdf', CASE WHEN value % 10 = 0 THEN 0 ELSE 1000 + value END, '/docs/' || value
    FROM generate_series(1, 3000);
  INSERT INTO mail_absences (mail_id, student_id, class_id, start_date, end_date, reason, slots_json)
    SELECT 1 + value % 60000, 1 + value % 300, 1 + value % 12, date('2021-09-01', '+' || (value % 1800) || ' days'),
           date('2021-09-01', '+' || (value % 1800) || ' days'), 'malade', '["AM"]'
    FROM generate_series(1, 19800);
  INSERT INTO mail_absences (mail_id, student_id, class_id, start_date, end_date, reason, slots_json)
    SELECT mail_id, student_id, class_id, start_date, end_date, reason, slots_json FROM mail_absences WHERE id <= 200;
  INSERT INTO appel_mobile_imports (class_ref, date, period, absence_ids_json)
    SELECT 'classe-' || value, date('2025-09-01', '+' || value || ' days'), 'AM', json_array(value, 19800 + value)
    FROM generate_series(1, 150);
  INSERT INTO direction_journal (entry_date, title, kind, source_text, created_at)
    SELECT date('2021-09-01', '+' || value || ' days'), 'Entrée ' || value, 'note',
           '<p>Vu avec @[Nom' || value || ' Prénom](student:' || (1 + value % 300) || ')&nbsp;ce jour.</p><ul><li>suite</li></ul>',
           datetime('2021-09-01', '+' || value || ' days')
    FROM generate_series(1, 1800);
  UPDATE direction_journal SET search_text = NULL;
  INSERT INTO documents (path) SELECT '/docs/doc' || value || '.pdf' FROM generate_series(1, 500);
  INSERT INTO doc_links (document_id, target_type, target_id)
    SELECT value, 'student', CASE WHEN value % 50 = 0 THEN 10000 + value ELSE 1 + value % 300 END FROM generate_series(1, 500);
  INSERT INTO oda_tokens (token, received_at) SELECT 't' || value, datetime('now', '-' || value || ' days') FROM generate_series(1, 60);
  INSERT INTO settings (key, value) SELECT 'class_appel_seq_' || value, '1' FROM generate_series(1, 20);
`;

// SQL text with its $n parameters written as literals, for the peer.
function inlined(query, values = []) {
  const literal = (v) => {
    if (v === null || v === undefined) return 'NULL';
    if (typeof v === 'number') return String(v);
    if (typeof v === 'boolean') return v ? '1' : '0';
    return `'${String(v).replaceAll("'", "''")}'`;
  };
  return query.replace(/\$(\d+)/g, (_, n) => literal(values[Number(n) - 1]));
}

try {
  const setup = await openChannelDb(file);
  await ensureSchema(setup);
  await setup.end();
  sqlite3(file, FIXTURE);
  sqlite3(file, 'PRAGMA wal_checkpoint(TRUNCATE);');
  copyFileSync(file, copy);

  // The interface's start through the channel, every statement kept for the peer.
  const driver = new ChannelDriver();
  const sent = [];
  let recording = true;
  let stamp = 0;
  const fakes = {
    spaces_active_db_path: () => file,
    appel_db_incarnation: ({ opening }) => ({ active: 0, base: 0, file: null, ready: Boolean(opening), seal: String(++stamp).padStart(64, '0') }),
    migrate_absences_drop_mail_unique: () => false,
    migrate_mails_to_identity_key: () => false,
    migrate_mails_state_check: () => false,
    bulk_dedup_stale_mail_duplicates: () => 0,
  };
  configureCommands({
    invoke: async (cmd, args = {}) => {
      if (cmd.startsWith('plugin:sql|')) {
        const name = cmd.slice('plugin:sql|'.length);
        if (recording && (name === 'execute' || name === 'select')) sent.push(inlined(args.query, args.values));
        try {
          return await driver.request(name, args);
        } catch (err) {
          throw err.message;
        }
      }
      if (!fakes[cmd]) throw `Command ${cmd} not found`;
      return fakes[cmd](args);
    },
  });

  const t0 = performance.now();
  await client.initDb();
  const tHandle = performance.now();
  await runStartupCleanups();
  const tCleanups = performance.now();
  await runCoherenceAutoRepair();
  const tEnd = performance.now();
  recording = false;
  await client.closeDb();
  const r0 = performance.now();
  await client.initDb(); // a later start: nothing left to back-fill or clean
  const laterMs = performance.now() - r0;
  await client.closeDb();
  await driver.end();

  const script = path.join(dir, 'replay.sql');
  writeFileSync(script, sent.map((sql) => `${sql.trim().replace(/;$/, '')};`).join('\n'));
  const p0 = performance.now();
  execFileSync('sh', ['-c', `sqlite3 "${copy}" < "${script}" > /dev/null`], { maxBuffer: 1 << 28 });
  const peerMs = performance.now() - p0;

  const totalMs = tEnd - t0;
  const handleMs = tHandle - t0;
  const ratio = totalMs / peerMs;
  console.log(`start on 60000 mails / 300 pupils / 20000 absences / 5 years of journal: ${sent.length} statements`);
  console.log(`  initDb ${handleMs.toFixed(0)} ms (usable handle; target under ${HANDLE_TARGET_MS} ms), a first start that back-fills`);
  console.log(`  the search text of 1800 journal entries; at a later start ${laterMs.toFixed(0)} ms`);
  console.log(`  cleanups ${(tCleanups - tHandle).toFixed(0)} ms, coherence passes ${(tEnd - tCleanups).toFixed(0)} ms, total ${totalMs.toFixed(0)} ms`);
  console.log(`peer (sqlite3 replaying the same statements on a copy): ${peerMs.toFixed(0)} ms; ratio ${ratio.toFixed(2)} (target at most ${RATIO_TARGET})`);
  if (ratio > RATIO_TARGET || handleMs > HANDLE_TARGET_MS) process.exitCode = 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
