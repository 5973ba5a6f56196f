// The developer's importer of an older installation: the eight mail-client tables of its
// MySQL/MariaDB database copied into the active school, one progress line per step. It is
// started from the web inspector (`importLegacyMailDatabase` on the page's global object).
//
// Each table is copied in one transaction of the school database on one connection: its
// rows deleted, every row inserted (a failing row is skipped alone), then committed; a table
// that fails is rolled back whole and keeps its rows. A school that already holds records is
// refused, the demonstration school excepted.
import { Database } from './channelDatabase.js';
import { initDb } from './client.js';
import { log, errorMessage } from './log.js';

export const IMPORT_SCOPE = 'onde.import';
export const IMPORT_BATCH = 250;
// The channel reads a batch while it writes the one before.
const WRITES_IN_FLIGHT = 2;
export const LEGACY_DEFAULTS = Object.freeze({ host: '127.0.0.1', port: 8889, database: 'mail_client_ecole' });
export const NOT_EMPTY_REFUSAL =
  "Import refusé : l'école active contient déjà des données. Créez un espace vide pour lancer l'import.";

export const LEGACY_TABLES = Object.freeze([
  ['mailboxes', ['id', 'provider', 'account_email', 'mailbox_path', 'display_name', 'created_at']],
  ['mails', ['internal_id', 'provider', 'origin_account_email', 'origin_mailbox', 'origin_uid', 'origin_uidvalidity',
    'origin_message_id', 'folder', 'state', 'is_unread', 'flagged', 'from_name', 'from_email', 'to_json', 'subject',
    'received_at', 'body_text', 'body_html', 'headers_json', 'created_at', 'updated_at']],
  ['attachments', ['id', 'mail_id', 'filename', 'content_type', 'content_id', 'is_inline', 'size_bytes', 'storage_driver',
    'storage_path', 'created_at']],
  ['imap_outbox', ['id', 'mail_internal_id', 'action', 'payload', 'status', 'error_message', 'created_at', 'processed_at']],
  ['smtp_outbox', ['id', 'client_msg_id', 'status', 'payload', 'send_at', 'error_message', 'created_at', 'processed_at']],
  ['mail_absences', ['id', 'mail_id', 'student_name', 'class_name', 'reason', 'start_date', 'end_date', 'notes', 'created_at',
    'updated_at', 'pointage']],
  ['tasks', ['id', 'title', 'status', 'deadline', 'estimate_minutes', 'actions_json', 'linked_mail_id', 'source_text',
    'created_at', 'updated_at']],
  ['direction_journal', ['id', 'entry_date', 'title', 'summary', 'category', 'tags_json', 'source_text', 'created_at',
    'updated_at']],
].map(([name, columns]) => Object.freeze({ name, columns: Object.freeze(columns) })));

/** A MySQL identifier: between back quotes, inner back quotes doubled. */
export const mysqlIdentifier = (name) => `\`${String(name).replaceAll('`', '``')}\``;
/** A SQLite identifier: between double quotes, inner double quotes doubled. */
export const sqliteIdentifier = (name) => `"${String(name).replaceAll('"', '""')}"`;
/** "$1, $2, …, $n". */
export const placeholderList = (n) => Array.from({ length: n }, (_, i) => `$${i + 1}`).join(', ');

/** The channel address of the source; every part percent-encoded. */
export function legacyAddress(settings = {}) {
  const { host, port, database, user = '', password = '' } = { ...LEGACY_DEFAULTS, ...settings };
  const server = String(host).includes(':') ? `[${host}]` : String(host);
  const enc = (part) => encodeURIComponent(String(part));
  return `mysql://${enc(user)}:${enc(password)}@${server}:${Number(port)}/${enc(database)}`;
}

/** A source value as the school database stores it. */
export function importedValue(value) {
  if (value === undefined || value === null) return null;
  if (value instanceof Date) return value.toISOString().slice(0, 19).replace('T', ' ');
  if (value === true) return 1;
  if (value === false) return 0;
  if (typeof value === 'object') return JSON.stringify(value);
  return value;
}

/** The key of a mail's identity: its trimmed Message-ID, else its IMAP coordinates. */
export function mailIdentityKey(row) {
  const messageId = typeof row.origin_message_id === 'string' ? row.origin_message_id.trim() : '';
  if (messageId) return messageId;
  if (row.origin_uid === undefined || row.origin_uid === null) return null;
  return `syn:${row.origin_uidvalidity ?? ''}:${row.origin_uid}`;
}

function orderingColumn(columns) {
  if (columns.includes('id')) return 'id';
  if (columns.includes('internal_id')) return 'internal_id';
  return columns[0];
}

/** The local insert of one table's rows: its columns, and the values of a source row. */
function localInsert(table) {
  const extra = table.name === 'mails' ? ['identity_key'] : [];
  const columns = [...table.columns, ...extra];
  const query = `INSERT OR REPLACE INTO ${sqliteIdentifier(table.name)} (${columns.map(sqliteIdentifier).join(', ')}) ` +
    `VALUES (${placeholderList(columns.length)})`;
  const values = (row) => {
    const out = table.columns.map((c) => importedValue(row[c]));
    if (extra.length) out.push(mailIdentityKey(row));
    return out;
  };
  return { query, values };
}

// The message of a failure, with the source's password never in it.
function messageOf(err, secret) {
  const text = errorMessage(err);
  return secret ? text.split(secret).join('***') : text;
}

// Reads the source table in batches ordered by its ordering column and hands each batch to
// `each` in order, waiting for it. The next batch is asked for before the current one is
// handed over, so the server and the channel read it while this one is being converted.
async function readSource(source, table, count, each) {
  const select = `SELECT ${table.columns.map(mysqlIdentifier).join(',')} FROM ${mysqlIdentifier(table.name)} ` +
    `ORDER BY ${mysqlIdentifier(orderingColumn(table.columns))} LIMIT ${IMPORT_BATCH} OFFSET `;
  const read = (offset) => {
    const batch = source.select(select + offset, []);
    batch.catch(() => {});  // a batch read ahead that is never awaited fails nothing
    return batch;
  };
  let next = read(0);
  for (let offset = 0; offset < count; offset += IMPORT_BATCH) {
    const batch = await next;
    const more = batch.length === IMPORT_BATCH && offset + IMPORT_BATCH < count;
    if (more) next = read(offset + IMPORT_BATCH);
    await each(batch);
    if (!more) break;
  }
}

// The table's rows are written in one transaction that the channel holds: its rows deleted,
// then each batch inserted while the next ones are read and sent (WRITES_IN_FLIGHT batches
// at most on their way), then committed. The skipped rows are reported once the table is
// committed, as its outcome.
async function copyTable(source, school, table, progress) {
  const counted = await source.select(`SELECT COUNT(*) AS c FROM ${mysqlIdentifier(table.name)}`, []);
  const count = Number(counted[0]?.c ?? 0);
  progress(`→ ${table.name} (${count} lignes)`);
  if (count === 0) return;
  const insert = localInsert(table);
  const held = await school.begin();
  const skipped = [];
  let inserted = 0;
  const tally = (outcomes) => {
    for (const outcome of outcomes) {
      if (typeof outcome === 'string') skipped.push(outcome);
      else inserted += 1;
    }
  };
  try {
    await held.steps([{ query: `DELETE FROM ${sqliteIdentifier(table.name)}`, values: [] }]);
    const writing = [];
    await readSource(source, table, count, async (rows) => {
      const statements = rows.map((row) => ({ query: insert.query, values: insert.values(row), skippable: true }));
      const written = held.steps(statements);
      written.catch(() => {});  // awaited in its turn, or left behind by a failure
      writing.push(written);
      if (writing.length >= WRITES_IN_FLIGHT) tally(await writing.shift());
    });
    while (writing.length) tally(await writing.shift());
    await held.commit();
  } catch (err) {
    await held.rollback().catch(() => {});  // the channel may have ended it already
    throw err;
  }
  for (const text of skipped) progress(`  ⚠ ${table.name}: ligne ignorée — ${text}`);
  progress(`  ✓ ${inserted} lignes importées dans ${table.name}`);
}

async function holdsRecords(school) {
  for (const table of LEGACY_TABLES) {
    const rows = await school.select(`SELECT 1 AS present FROM ${sqliteIdentifier(table.name)} LIMIT 1`, []);
    if (rows.length) return true;
  }
  return false;
}

async function isShowcase(school) {
  const rows = await school.select("SELECT value FROM settings WHERE key = 'showcase_seed'", []);
  return rows.some((r) => String(r.value ?? '').trim() !== '');
}

/**
 * Copies the legacy tables into the active school. `settings`: host (127.0.0.1), port
 * (8889), database ("mail_client_ecole"), user and password. `onProgress(text)` receives
 * every line; each is also logged under "onde.import".
 */
export async function importLegacyMailDatabase(settings = {}, onProgress = undefined) {
  const secret = settings?.password ? String(settings.password) : '';
  const progress = (line) => {
    log.info(IMPORT_SCOPE, line);
    if (typeof onProgress !== 'function') return;
    try {
      onProgress(line);
    } catch {
      // a failing progress display does not stop the import
    }
  };

  progress('Connexion à MAMP MySQL…');
  let source;
  try {
    source = await Database.load(legacyAddress(settings));
  } catch (err) {
    progress(`Échec connexion MAMP : ${messageOf(err, secret)}`);
    progress("Vérifie que MAMP est démarré (MySQL :8889) et que la base 'mail_client_ecole' existe.");
    throw new Error(messageOf(err, secret));
  }
  const school = await initDb();
  const schoolHandle = new Database(school.path);
  if ((await holdsRecords(school)) && !(await isShowcase(school))) {
    progress(NOT_EMPTY_REFUSAL);
    throw new Error(NOT_EMPTY_REFUSAL);
  }
  progress('Import démarré…');
  for (const table of LEGACY_TABLES) {
    try {
      await copyTable(source, schoolHandle, table, progress);
    } catch (err) {
      progress(`  ✗ ${table.name}: ${messageOf(err, secret)}`);
    }
  }
  progress('Import terminé.');
}

/** Publishes the importer on the page's global object, for the web inspector. */
export function publishLegacyImporter(target = globalThis) {
  target.importLegacyMailDatabase = importLegacyMailDatabase;
}
