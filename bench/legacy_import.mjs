// Benchmark: 20,000 legacy mails of about 4 KB each through the importer (the interface's
// code on the real SQL channel, build/vantrel-sql or $VANTREL_SQL, into an empty school)
// against the plain pipe `mariadb --batch` | `sqlite3 .import` of the same rows from the
// same MariaDB server, in turn, ROUNDS times each (3 by default). Prints each round, the
// medians, their ratio (target: at most 4) and the load average.
//   node bench/legacy_import.mjs
import '../ui/scripts/nodeRawImports.mjs';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';

const { ChannelDriver } = await import('../ui/scripts/channelDriver.mjs');
const { startMariaDb } = await import('../tests/support/peers/peers.mjs');
const { openSchool } = await import('../ui/src/core/db/test/channelBridge.mjs');
const { importLegacyMailDatabase } = await import('../ui/src/core/db/legacyImport.js');
const { makeLegacySource } = await import('../ui/src/core/db/test/legacyFixture.mjs');
const { setDbLogger } = await import('../ui/src/core/db/log.js');

const MAILS = Number(process.env.MAILS || 20000);
const ROUNDS = Number(process.env.ROUNDS || 3);
const RATIO_TARGET = 4;
const COLUMNS = ['internal_id', 'provider', 'origin_account_email', 'origin_mailbox', 'origin_uid', 'origin_uidvalidity',
  'origin_message_id', 'folder', 'state', 'is_unread', 'flagged', 'from_name', 'from_email', 'to_json', 'subject',
  'received_at', 'body_text', 'body_html', 'headers_json', 'created_at', 'updated_at'];

const work = mkdtempSync(path.join(tmpdir(), 'vantrel-bench-import-'));
const server = await startMariaDb({ work: path.join(work, 'mariadb') });
const port = server.info.port;
const admin = new ChannelDriver();
let school;
try {
  const source = await makeLegacySource(admin, port, 'mail_client_ecole');
  await source.run(`INSERT INTO mails (${COLUMNS.slice(1).join(',')})
      SELECT 'imap', 'direction@ecole.fr', 'INBOX', CAST(seq AS CHAR), 77, CONCAT('<', seq, '@ecole.fr>'), 'INBOX', 'todo',
             seq % 2 = 0, seq % 5 = 0, CONCAT('Parent ', seq), CONCAT('parent', seq, '@famille.fr'), '["direction@ecole.fr"]',
             CONCAT('Message ', seq), '2024-03-04 08:00:00', REPEAT(CONCAT('Bonjour, ligne ', seq, '. '), 180), NULL, '{}',
             '2024-03-04 08:00:00', '2024-03-04 08:00:00'
      FROM seq_1_to_${MAILS}`);

  setDbLogger({ info() {}, warn() {}, error() {} });
  const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');

  // The importer into an empty school, timed; every progress line kept with its time.
  async function importOnce() {
    school = await openSchool();
    try {
      const started = process.hrtime.bigint();
      const lines = [];
      const since = () => (Number(process.hrtime.bigint() - started) / 1e6).toFixed(0);
      await importLegacyMailDatabase({ port, user: 'root', password: '' }, (line) => lines.push(`${since()} ms ${line}`));
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (process.env.TRACE) console.log(lines.join('\n'));  // TRACE=1: each progress line with its time
      if (!lines.some((l) => l.endsWith(`  ✓ ${MAILS} lignes importées dans mails`))) throw new Error(`import incomplet :\n${lines.join('\n')}`);
      return ms;
    } finally {
      await school.done();
      school = null;
    }
  }

  // The plain pipe of the same rows into a new file, timed.
  function pipeOnce(round) {
    const copy = path.join(work, `peer-${round}.db`);
    const started = process.hrtime.bigint();
    execFileSync('bash', ['-o', 'pipefail', '-c', 'mariadb --batch -h 127.0.0.1 -P "$1" -u root mail_client_ecole -e "$2" | ' +
      'sqlite3 "$3" ".mode tabs" ".import /dev/stdin legacy_mails"', 'pipe', String(port),
    `SELECT ${COLUMNS.join(',')} FROM mails ORDER BY internal_id`, copy], { stdio: ['ignore', 'ignore', 'inherit'] });
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const copied = execFileSync('sqlite3', [copy, 'SELECT count(*) FROM legacy_mails'], { encoding: 'utf8' }).trim();
    if (copied !== String(MAILS)) throw new Error(`pair : ${copied} lignes`);
    rmSync(copy, { force: true });
    return ms;
  }

  const importer = [];
  const peer = [];
  for (let round = 1; round <= ROUNDS; round += 1) {
    const before = load();
    importer.push(await importOnce());
    peer.push(pipeOnce(round));
    console.log(`tour ${round} : importeur ${importer.at(-1).toFixed(0)} ms, mariadb|sqlite3 ${peer.at(-1).toFixed(0)} ms, ` +
      `rapport ${(importer.at(-1) / peer.at(-1)).toFixed(2)} (charge ${before} → ${load()})`);
  }
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const ratio = median(importer) / median(peer);
  console.log(`legacy import of ${MAILS} mails (median of ${ROUNDS}): importer ${median(importer).toFixed(0)} ms, ` +
    `mariadb|sqlite3 ${median(peer).toFixed(0)} ms, ratio ${ratio.toFixed(2)} (target <= ${RATIO_TARGET})`);
} finally {
  await school?.done();
  await admin.end();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
