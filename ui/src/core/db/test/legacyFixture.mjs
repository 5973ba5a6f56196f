// The legacy MySQL database of the importer's tests and benchmark: its tables made on a
// MariaDB test server through the SQL channel's driver, and a school year of rows.
import { readFileSync } from 'node:fs';

const DDL = readFileSync(new URL('fixtures/legacyMail.mysql.sql', import.meta.url), 'utf8');

/**
 * Makes `database` with the legacy tables on the server at `port`, as root, through
 * `driver` (a ChannelDriver). Answers helpers on it: run(query, values), rows(query, values)
 * and insert(table, rows), rows being objects of one shape (booleans stored as 1/0).
 */
export async function makeLegacySource(driver, port, database) {
  const address = `mysql://root@127.0.0.1:${port}/${database}`;
  await driver.request('load', { db: address });
  const source = {
    run: (query, values = []) => driver.request('execute', { db: address, query, values }),
    rows: (query, values = []) => driver.request('select', { db: address, query, values }),
    async insert(table, rows) {
      for (let i = 0; i < rows.length; i += 200) {
        const part = rows.slice(i, i + 200);
        const columns = Object.keys(part[0]);
        const tuple = `(${columns.map(() => '?').join(',')})`;
        await source.run(`INSERT INTO ${table} (${columns.join(',')}) VALUES ${part.map(() => tuple).join(',')}`,
          part.flatMap((r) => columns.map((c) => (typeof r[c] === 'boolean' ? Number(r[c]) : r[c]))));
      }
    },
  };
  for (const statement of DDL.split(/;\s*\n/).map((s) => s.replace(/^--.*$/gm, '').trim()).filter(Boolean)) {
    await source.run(statement);
  }
  return source;
}

/** A date-time text that varies with `i`. */
export const stamp = (i) => `2024-0${1 + (i % 9)}-${String(1 + (i % 28)).padStart(2, '0')} 0${i % 10}:15:30`;

/** Mail number `i` of the source; mail 421 is about the volcanoes museum. */
export function mailRow(i, extra = {}) {
  return {
    provider: 'imap', origin_account_email: 'direction@ecole.fr', origin_mailbox: 'INBOX', origin_uid: String(1000 + i),
    origin_uidvalidity: 77, origin_message_id: i % 3 === 0 ? null : ` <m${i}@ecole.fr> `, folder: 'INBOX', state: 'todo',
    is_unread: i % 2 === 0, flagged: i % 5 === 0, from_name: `Parent ${i}`, from_email: `parent${i}@famille.fr`,
    to_json: '["direction@ecole.fr"]', subject: i === 421 ? 'Sortie au musée des volcans' : `Message ${i}`,
    received_at: stamp(i), body_text: `Bonjour, voici le message ${i}.`, body_html: null, headers_json: '{}',
    created_at: stamp(i), updated_at: stamp(i + 1), ...extra,
  };
}

/** The counts of a school year, table by table, as fillSchoolYear makes them. */
export const SCHOOL_YEAR_COUNTS = Object.freeze({
  mailboxes: 2, mails: 600, attachments: 300, imap_outbox: 0, smtp_outbox: 1, mail_absences: 20, tasks: 30, direction_journal: 12,
});

/** 600 mails with attachments, absences, tasks and journal entries. */
export async function fillSchoolYear(source) {
  await source.insert('mailboxes', [
    { provider: 'imap', account_email: 'direction@ecole.fr', mailbox_path: 'INBOX', display_name: 'Réception', created_at: stamp(1) },
    { provider: 'imap', account_email: 'direction@ecole.fr', mailbox_path: 'Sent', display_name: null, created_at: stamp(2) },
  ]);
  await source.insert('mails', Array.from({ length: 600 }, (_, i) => mailRow(i + 1)));
  await source.insert('attachments', Array.from({ length: 300 }, (_, i) => ({
    mail_id: 2 * i + 1, filename: `piece-${i}.pdf`, content_type: 'application/pdf', content_id: null, is_inline: i % 7 === 0,
    size_bytes: 1000 + i, storage_driver: 'local', storage_path: `pj/${i}.pdf`, created_at: stamp(i),
  })));
  await source.insert('smtp_outbox', [
    { client_msg_id: 'c-1', status: 'sent', payload: '{"to":"a@b.fr"}', send_at: null, error_message: null, created_at: stamp(3), processed_at: stamp(4) },
  ]);
  await source.insert('mail_absences', Array.from({ length: 20 }, (_, i) => ({
    mail_id: i + 1, student_name: `Élève ${i}`, class_name: 'CE1', reason: 'malade', start_date: '2024-03-04', end_date: '2024-03-05',
    notes: null, created_at: stamp(i), updated_at: stamp(i), pointage: i % 2 === 1,
  })));
  await source.insert('tasks', Array.from({ length: 30 }, (_, i) => ({
    title: `Tâche ${i}`, status: 'todo', deadline: '2024-06-30', estimate_minutes: 15, actions_json: '[]',
    linked_mail_id: i + 10, source_text: null, created_at: stamp(i), updated_at: stamp(i),
  })));
  await source.insert('direction_journal', Array.from({ length: 12 }, (_, i) => ({
    entry_date: '2024-02-01', title: `Entrée ${i}`, summary: 'Conseil des maîtres', category: 'réunion', tags_json: '["conseil"]',
    source_text: null, created_at: stamp(i), updated_at: stamp(i),
  })));
}

/** The progress lines of one table of `count` rows, `done` of them imported. */
export function tableLines(table, count, done = count) {
  return count === 0 ? [`→ ${table} (0 lignes)`] : [`→ ${table} (${count} lignes)`, `  ✓ ${done} lignes importées dans ${table}`];
}

/** The whole progress of a school year imported without a fault. */
export function schoolYearLines() {
  return ['Connexion à MAMP MySQL…', 'Import démarré…',
    ...Object.entries(SCHOOL_YEAR_COUNTS).flatMap(([table, count]) => tableLines(table, count)), 'Import terminé.'];
}
