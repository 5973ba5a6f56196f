// The legacy importer against a real MariaDB server started for this file, into school
// databases opened through the interface's client on the real SQL channel.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ChannelDriver } from '../../../../scripts/channelDriver.mjs';
import { startMariaDb } from '../../../../../tests/support/peers/peers.mjs';
import { openSchool, rowsOf } from './channelBridge.mjs';
import { sqlite3 } from './support.mjs';
import { fillSchoolYear, makeLegacySource, mailRow, schoolYearLines, stamp, tableLines } from './legacyFixture.mjs';

const importer = await import('../legacyImport.js');
const { importLegacyMailDatabase, LEGACY_TABLES, NOT_EMPTY_REFUSAL } = importer;

const USER = 'directrice';
const PASSWORD = 'Pl@nt3d:se/cret';

let work;
let server;
let admin;
let port;
let sources = 0;

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'vantrel-legacy-'));
  server = await startMariaDb({ work });
  port = server.info.port;
  admin = new ChannelDriver();
  const root = `mysql://root@127.0.0.1:${port}/mysql`;
  await admin.request('load', { db: root });
  const run = (query) => admin.request('execute', { db: root, query, values: [] });
  await run(`CREATE USER '${USER}'@'127.0.0.1' IDENTIFIED BY '${PASSWORD}'`);
  await run(`GRANT ALL ON *.* TO '${USER}'@'127.0.0.1'`);
});

after(async () => {
  await admin?.end();
  await server?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** A fresh source database with the legacy tables; answers its settings and helpers. */
async function makeSource({ fill } = {}) {
  sources += 1;
  const database = `ecole_${sources}`;
  const source = await makeLegacySource(admin, port, database);
  source.settings = { host: '127.0.0.1', port, database, user: USER, password: PASSWORD };
  if (fill) await fill(source);
  return source;
}

/** Every file of the school database, hashed: its main file and its write-ahead log. */
function fingerprint(file) {
  return [file, `${file}-wal`].map((f) => (existsSync(f) ? createHash('sha256').update(readFileSync(f)).digest('hex') : '-')).join(' ');
}

/** Runs the import, collecting its progress lines; answers {lines, error}. */
async function runImport(settings) {
  const lines = [];
  try {
    await importLegacyMailDatabase(settings, (line) => lines.push(line));
    return { lines, error: null };
  } catch (err) {
    return { lines, error: err };
  }
}

function assertNoSecret(school, texts) {
  const encoded = encodeURIComponent(PASSWORD);
  for (const text of [...texts, ...school.logs.map((l) => `${l.message} ${JSON.stringify(l.data ?? '')}`)]) {
    assert.ok(!text.includes(PASSWORD) && !text.includes(encoded), text);
  }
}

test('a school year of mails goes into an empty school, table by table, in batches of 250', async () => {
  const source = await makeSource({ fill: fillSchoolYear });
  const school = await openSchool();
  try {
    const { lines, error } = await runImport(source.settings);
    assert.equal(error, null);
    assert.deepEqual(lines, schoolYearLines());
    assert.deepEqual(school.logs.filter((l) => l.scope === 'onde.import').map((l) => [l.level, l.message]),
      lines.map((l) => ['info', l]));

    const reads = school.bridge.named('plugin:sql|select').map((c) => c.args.query).filter((q) => /FROM `mails` ORDER BY/.test(q));
    assert.deepEqual(reads.map((q) => q.match(/LIMIT (\d+) OFFSET (\d+)$/).slice(1).join('/')), ['250/0', '250/250', '250/500']);

    // Row for row the source's: booleans as 1/0, dates as their texts, the identity key set.
    for (const table of LEGACY_TABLES) {
      const order = table.columns.includes('id') ? 'id' : 'internal_id';
      const list = table.columns.map((c) => `\`${c}\``).join(',');
      const expected = (await source.rows(`SELECT ${list} FROM \`${table.name}\` ORDER BY ${order}`))
        .map((r) => table.columns.map((c) => (r[c] === true ? 1 : r[c] === false ? 0 : r[c])));
      const local = (await school.db.select(`SELECT ${table.columns.map((c) => `"${c}"`).join(',')} FROM "${table.name}" ORDER BY ${order}`))
        .map((r) => table.columns.map((c) => r[c]));
      assert.deepEqual(local, expected, table.name);
    }
    assert.equal(rowsOf(school.file, 'SELECT flagged, is_unread FROM mails WHERE internal_id = 5'), '1|0');
    assert.equal(rowsOf(school.file, "SELECT typeof(flagged) || typeof(received_at) FROM mails WHERE internal_id = 1"), 'integertext');
    assert.equal(rowsOf(school.file, 'SELECT identity_key FROM mails WHERE internal_id IN (2, 3) ORDER BY internal_id'),
      '<m2@ecole.fr>\nsyn:77:1003');
    assert.equal(rowsOf(school.file, "SELECT rowid FROM mails_fts WHERE mails_fts MATCH 'volcans'"), '421');
    assertNoSecret(school, lines);
  } finally {
    await school.done();
  }
});

test('empty, single-row, refused-row and missing tables each take their own course', async () => {
  const source = await makeSource({
    fill: async (s) => {
      await s.insert('mailboxes', [{ provider: 'imap', account_email: 'a@ecole.fr', mailbox_path: 'INBOX', display_name: null, created_at: stamp(1) }]);
      await s.insert('mails', [mailRow(1), mailRow(2, { state: 'perdu' }), mailRow(3)]);
      await s.run('DROP TABLE smtp_outbox');
      await s.insert('mail_absences', [{ mail_id: 3, student_name: 'Léa', class_name: 'CP', reason: null, start_date: null,
        end_date: null, notes: null, created_at: stamp(1), updated_at: stamp(1), pointage: true }]);
    },
  });
  const school = await openSchool();
  try {
    // The demonstration school: its rows are no obstacle.
    sqlite3(school.file, `INSERT INTO settings(key, value) VALUES ('showcase_seed', 'demo-1');
      INSERT INTO mailboxes(provider, account_email, mailbox_path) VALUES ('imap', 'x@ecole.fr', 'A'), ('imap', 'x@ecole.fr', 'B');
      INSERT INTO tasks(title) VALUES ('Préparer la kermesse'), ('Commander les manuels');`);
    const { lines, error } = await runImport(source.settings);
    assert.equal(error, null);
    const ignored = lines.filter((l) => l.startsWith('  ⚠'));
    assert.equal(ignored.length, 1);
    assert.match(ignored[0], /^ {2}⚠ mails: ligne ignorée — error returned from database: \(code: 275\) CHECK constraint failed/);
    const missing = lines.find((l) => l.startsWith('  ✗'));
    assert.match(missing, new RegExp(`^  ✗ smtp_outbox: error returned from database: \\(code: 1146\\) Table 'ecole_${sources}.smtp_outbox' doesn't exist$`));
    assert.deepEqual(lines.slice(lines.indexOf(missing) + 1), [...tableLines('mail_absences', 1), ...tableLines('tasks', 0),
      ...tableLines('direction_journal', 0), 'Import terminé.']);
    assert.ok(lines.includes('  ✓ 2 lignes importées dans mails'));
    assert.equal(rowsOf(school.file, 'SELECT group_concat(account_email) FROM mailboxes'), 'a@ecole.fr');
    assert.equal(rowsOf(school.file, 'SELECT group_concat(internal_id) FROM (SELECT internal_id FROM mails ORDER BY internal_id)'), '1,3');
    assert.equal(rowsOf(school.file, 'SELECT count(*) FROM tasks'), '2');
    assert.equal(rowsOf(school.file, 'SELECT pointage FROM mail_absences'), '1');
  } finally {
    await school.done();
  }
});

test('a school that already holds records is refused and left byte-identical', async () => {
  const source = await makeSource({ fill: fillSchoolYear });
  const school = await openSchool();
  try {
    sqlite3(school.file, "INSERT INTO tasks(title) VALUES ('Appeler la mairie'); PRAGMA wal_checkpoint(TRUNCATE);");
    const before = fingerprint(school.file);
    const { lines, error } = await runImport(source.settings);
    assert.equal(error?.message, NOT_EMPTY_REFUSAL);
    assert.deepEqual(lines, ['Connexion à MAMP MySQL…', NOT_EMPTY_REFUSAL]);
    assert.equal(fingerprint(school.file), before);
    assert.equal(rowsOf(school.file, 'SELECT title FROM tasks'), 'Appeler la mairie');
  } finally {
    await school.done();
  }
});

test('a server that does not answer rejects after the two lines and touches nothing', async () => {
  const closedPort = await new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const school = await openSchool();
  try {
    sqlite3(school.file, 'PRAGMA wal_checkpoint(TRUNCATE);');
    const before = fingerprint(school.file);
    const { lines, error } = await runImport({ port: closedPort, user: USER, password: PASSWORD });
    assert.ok(error instanceof Error);
    assert.match(lines[1], /^Échec connexion MAMP : error returned from database: \(code: 2002\) Can't connect to server on '127\.0\.0\.1'/);
    assert.deepEqual([lines[0], lines[2], lines.length], ['Connexion à MAMP MySQL…',
      "Vérifie que MAMP est démarré (MySQL :8889) et que la base 'mail_client_ecole' existe.", 3]);
    assert.equal(fingerprint(school.file), before);
    // A wrong password is refused the same way and never named.
    const refused = await runImport({ port, database: 'ecole_1', user: USER, password: `${PASSWORD}x` });
    assert.match(refused.lines[1], /Access denied for user 'directrice'/);
    assertNoSecret(school, [...lines, ...refused.lines, error.message, refused.error.message]);
  } finally {
    await school.done();
  }
});

test('the import killed in the middle of the mails leaves them untouched or complete', async () => {
  const source = await makeSource({ fill: fillSchoolYear });
  // Killed once the second batch of mails is on its way: 250 of them are already written in
  // the table's transaction, which is not committed.
  let mailBatches = 0;
  const school = await openSchool({
    intercept: (cmd, args) => {
      if (cmd === 'plugin:sql|steps' && args.statements[0].query.startsWith('INSERT OR REPLACE INTO "mails"') &&
          (mailBatches += 1) === 2) {
        setImmediate(() => school.bridge.driver.child.kill('SIGKILL'));
      }
    },
  });
  try {
    const { lines } = await runImport(source.settings);
    assert.ok(lines.some((l) => l.startsWith('  ✗ mails: ')), lines.join('\n'));
    const mails = rowsOf(school.file, 'SELECT count(*) FROM mails');
    assert.ok(mails === '0' || mails === '600', mails);
    assert.equal(rowsOf(school.file, 'PRAGMA integrity_check'), 'ok');
    assert.equal(rowsOf(school.file, 'SELECT count(*) FROM mailboxes'), '2');
  } finally {
    await school.done().catch(() => {});
  }
});

test('names, placeholders, addresses and values are written by the rules', () => {
  const quoting = [
    ['mails', '`mails`', '"mails"'],
    ['we"ird', '`we"ird`', '"we""ird"'],
    ['back`tick', '`back``tick`', '"back`tick"'],
    ['"`', '`"```', '"""`"'],
  ];
  for (const [name, mysql, sqlite] of quoting) {
    assert.equal(importer.mysqlIdentifier(name), mysql, name);
    assert.equal(importer.sqliteIdentifier(name), sqlite, name);
  }
  assert.equal(importer.placeholderList(3), '$1, $2, $3');
  assert.equal(importer.legacyAddress({ user: 'ro ot', password: 'a@b/c:d' }), 'mysql://ro%20ot:a%40b%2Fc%3Ad@127.0.0.1:8889/mail_client_ecole');
  assert.equal(importer.legacyAddress({}), 'mysql://:@127.0.0.1:8889/mail_client_ecole');
  const values = [
    [undefined, null], [null, null], [true, 1], [false, 0], [new Date(Date.UTC(2024, 0, 5, 10, 0, 0, 123)), '2024-01-05 10:00:00'],
    [[0, 255], '[0,255]'], [{ a: 1 }, '{"a":1}'], ['texte', 'texte'], [12.5, 12.5],
  ];
  for (const [value, stored] of values) assert.deepEqual(importer.importedValue(value), stored, String(value));
  assert.equal(importer.mailIdentityKey({ origin_message_id: '  <x@y>  ', origin_uid: '4' }), '<x@y>');
  assert.equal(importer.mailIdentityKey({ origin_message_id: '  ', origin_uidvalidity: 9, origin_uid: '4' }), 'syn:9:4');
  assert.equal(importer.mailIdentityKey({ origin_message_id: null, origin_uidvalidity: null, origin_uid: '4' }), 'syn::4');
});
