// Small drifts of a school database that foreign keys do not prevent, repaired at
// every start: links and tags left pointing at deleted records, roll-call numbers of
// deleted classes, expired codes, old junk of the quarantine digests, filings without
// a size, a lagging school-year copy of the pupils, absences recorded twice. What each
// pass changed is logged, and changed counts are reported as incidents once a day.
import { initDb } from './client.js';
import { firstRunCompleted } from './startupCleanups.js';
import { PUPIL_MIRROR_SQL } from './schoolYearsSchema.js';
import { tableColumns } from './tableInfo.js';
import { keyPrefixParamCondition } from './settingsKeys.js';
import { log, errorMessage } from './log.js';
import { putSettingValue, readSettingValue } from './settingsWrite.js';

export const INCIDENT_STATE_KEY = 'coherence_incident_state';
export const INCIDENT_SENT_AT_KEY = 'coherence_incident_last_sent_at';
export const INCIDENT_THROTTLE_MS = 86400000;
export const INDESIRABLES_TTL_DAYS = 14;
export const SYNTHETIC_MAILBOX = '__QUARANTINE__';
const APPEL_SEQ_PREFIX = 'class_appel_seq_';
const scope = 'coherence.autorepair';

const orphans = (table, type, parent) =>
  `DELETE FROM ${table} WHERE target_type = '${type}' AND NOT EXISTS (SELECT 1 FROM ${parent} p WHERE p.id = ${table}.target_id)`;
const danglingStepLink = (column, parent) =>
  `UPDATE ebep_steps SET ${column} = NULL WHERE ${column} IS NOT NULL AND NOT EXISTS (SELECT 1 FROM ${parent} p WHERE p.id = ebep_steps.${column})`;

/** The passes that are one statement each; their count is the number of rows it affected. */
export const COHERENCE_REPAIRS = Object.freeze([
  { id: 'doc_links_student', label: "Documents rattachés à un élève qui n'est plus dans Vantrel", sql: orphans('doc_links', 'student', 'students') },
  { id: 'doc_links_task', label: "Documents rattachés à une tâche qui n'existe plus", sql: orphans('doc_links', 'task', 'tasks') },
  { id: 'doc_links_contact', label: "Documents rattachés à un contact qui n'existe plus", sql: orphans('doc_links', 'contact', 'contacts') },
  { id: 'doc_tag_targets_task', label: "Étiquettes accrochées à une tâche qui n'existe plus", sql: orphans('doc_tag_targets', 'task', 'tasks') },
  { id: 'doc_tag_targets_journal', label: "Étiquettes accrochées à une entrée de journal qui n'existe plus", sql: orphans('doc_tag_targets', 'journal', 'direction_journal') },
  { id: 'ebep_steps_task', label: "Étapes de dossier reliées à une tâche qui n'existe plus", sql: danglingStepLink('task_id', 'tasks') },
  { id: 'ebep_steps_event', label: "Étapes de dossier reliées à un événement qui n'existe plus", sql: danglingStepLink('event_id', 'events') },
  {
    id: 'doc_link_dismissed_student',
    label: "Suggestions ignorées pour un élève qui n'est plus dans Vantrel",
    sql: 'DELETE FROM doc_link_dismissed WHERE NOT EXISTS (SELECT 1 FROM students p WHERE p.id = doc_link_dismissed.student_id)',
  },
]);

async function statementPass(db, sql, values = []) {
  const { rowsAffected } = await db.execute(sql, values);
  return rowsAffected;
}

const JUNK_OR_TRASH_LEAF = /\/(?:(?:junk|spam|indésirable|indesirable)s?|trash|corbeille)$/iu;
const EXACT_JUNK_OR_TRASH = new Set(['Junk', 'Spam', 'Indésirables', 'Indesirables', 'Trash', 'Corbeille']);

/** A junk or trash folder, by its name. */
export function isJunkOrTrashFolder(name) {
  const text = String(name ?? '');
  return EXACT_JUNK_OR_TRASH.has(text) || JUNK_OR_TRASH_LEAF.test(text);
}

async function oldQuarantineJunk(db) {
  const cutoff = new Date(Date.now() - INDESIRABLES_TTL_DAYS * 86400000).toISOString().slice(0, 10);
  const rows = await db.select(
    'SELECT internal_id, folder FROM mails WHERE origin_mailbox = $1 AND DATE(received_at) <= $2',
    [SYNTHETIC_MAILBOX, cutoff],
  );
  let deleted = 0;
  for (const row of rows) {
    if (!isJunkOrTrashFolder(row.folder)) continue;
    deleted += await statementPass(db, 'DELETE FROM mails WHERE internal_id = $1 AND folder = $2', [row.internal_id, row.folder]);
  }
  return deleted;
}

async function zeroSizeFilings(db) {
  const rows = await db.select(
    `SELECT f.mail_id, f.filename,
            (SELECT COUNT(*) FROM attachments a WHERE a.mail_id = f.mail_id AND a.filename = f.filename AND a.size_bytes > 0) AS matches,
            (SELECT MAX(a.size_bytes) FROM attachments a WHERE a.mail_id = f.mail_id AND a.filename = f.filename AND a.size_bytes > 0) AS size
     FROM attachment_filings f WHERE f.size_bytes = 0`,
    [],
  );
  let updated = 0;
  for (const row of rows) {
    if (Number(row.matches) !== 1) continue;
    // A filing already recorded with that size stays as it is (same key).
    updated += await statementPass(
      db,
      'UPDATE OR IGNORE attachment_filings SET size_bytes = $1 WHERE mail_id = $2 AND filename = $3 AND size_bytes = 0',
      [row.size, row.mail_id, row.filename],
    );
  }
  return updated;
}

async function pupilMirror(db) {
  const open = await db.select("SELECT year FROM school_years WHERE status = 'open' LIMIT 1", []);
  if (!open.length) return 0;
  return statementPass(db, PUPIL_MIRROR_SQL, [open[0].year]);
}

const quoted = (column) => `"${column.replaceAll('"', '""')}"`;

async function strictAbsenceDuplicates(db) {
  const columns = [...(await tableColumns(db, 'mail_absences'))].filter((c) => !['id', 'created_at', 'updated_at'].includes(c));
  const list = columns.map(quoted).join(', ');
  const groups = await db.select(
    `SELECT ${list}, json_group_array(id) AS ids FROM mail_absences GROUP BY ${list} HAVING COUNT(*) > 1`,
    [],
  );
  if (!groups.length) return 0;
  const imported = new Set(
    (
      await db.select(
        `SELECT DISTINCT CAST(j.value AS INTEGER) AS id FROM appel_mobile_imports i, json_each(i.absence_ids_json) j
         WHERE i.absence_ids_json IS NOT NULL AND i.absence_ids_json <> '' AND json_valid(i.absence_ids_json)`,
        [],
      )
    ).map((r) => Number(r.id)),
  );
  const sameValues = columns.map((c, i) => `${quoted(c)} IS $${i + 2}`).join(' AND ');
  let deleted = 0;
  for (const group of groups) {
    const ids = JSON.parse(group.ids).map(Number).sort((a, b) => a - b);
    const listed = ids.filter((id) => imported.has(id));
    const survivor = listed.length === 1 ? listed[0] : ids[0];
    const values = columns.map((c) => group[c]);
    for (const id of ids) {
      if (id === survivor) continue;
      deleted += await statementPass(db, `DELETE FROM mail_absences WHERE id = $1 AND ${sameValues}`, [id, ...values]);
    }
  }
  return deleted;
}

async function ambiguousAbsenceDuplicates(db) {
  const rows = await db.select(
    `SELECT COUNT(*) AS n FROM (
       SELECT 1 FROM mail_absences WHERE student_id IS NOT NULL AND mail_id IS NOT NULL
       GROUP BY student_id, mail_id, COALESCE(start_date, ''), COALESCE(end_date, ''), COALESCE(slots_json, '')
       HAVING COUNT(*) > 1)`,
    [],
  );
  return Number(rows[0]?.n ?? 0);
}

/** Every pass in order: {id, label, run(db) → count}. */
export const COHERENCE_PASSES = Object.freeze([
  ...COHERENCE_REPAIRS.map(({ id, label, sql }) => ({ id, label, run: (db) => statementPass(db, sql) })),
  {
    id: 'class_appel_seq_orphan',
    label: "Numéros d'appel encore réservés pour des classes qui n'existent plus",
    run: (db) =>
      statementPass(
        db,
        `DELETE FROM settings WHERE ${keyPrefixParamCondition(1)}
           AND NOT EXISTS (SELECT 1 FROM classes c WHERE c.id = CAST(substr(settings.key, length($1) + 1) AS INTEGER))`,
        [APPEL_SEQ_PREFIX],
      ),
  },
  {
    id: 'oda_tokens_old',
    label: 'Codes reçus par mail conservés au-delà de 30 jours',
    run: (db) =>
      statementPass(db, "DELETE FROM oda_tokens WHERE julianday(COALESCE(received_at, created_at)) < julianday('now', '-30 days')"),
  },
  {
    id: 'indesirables_old',
    label: 'Messages indésirables (dossier Indésirables) conservés au-delà de 14 jours',
    run: oldQuarantineJunk,
  },
  { id: 'attachment_filings_zero_size', label: 'Classements de pièces jointes à corriger (taille non renseignée)', run: zeroSizeFilings },
  { id: 'student_years_mirror', label: "Scolarité de l'année en cours réalignée sur la fiche élève (miroir en retard)", run: pupilMirror },
  { id: 'mail_absence_strict_duplicates', label: 'Absences enregistrées deux fois de façon strictement identique', run: strictAbsenceDuplicates },
  {
    id: 'mail_absence_ambiguous_duplicates',
    label: "Reste d'un défaut d'écriture déjà corrigé (absences), non nettoyable sans risquer d'effacer une saisie",
    run: ambiguousAbsenceDuplicates,
  },
]);

const recordsNothing = async () => null;

/** Records one incident per changed count, at most once every 24 hours. */
export async function emitCoherenceIncidents(db, results, recordIncident = recordsNothing) {
  const stored = await readSettingValue(db, INCIDENT_STATE_KEY);
  const state = stored === null ? {} : JSON.parse(stored);
  if (!state || typeof state !== 'object' || Array.isArray(state)) throw new Error('état des incidents illisible');
  const changed = results.filter((r) => (Object.hasOwn(state, r.id) ? state[r.id] !== r.count : r.count > 0));
  if (!changed.length) return;
  const sentAt = Date.parse(String((await readSettingValue(db, INCIDENT_SENT_AT_KEY)) ?? ''));
  const elapsed = Date.now() - sentAt;
  if (Number.isFinite(elapsed) && elapsed >= 0 && elapsed < INCIDENT_THROTTLE_MS) return;
  for (const r of changed) {
    await recordIncident({ source: 'coherence', context: `coherence.${r.id}`, message: r.label, extra: { count: r.count } });
  }
  const next = { ...state };
  for (const r of results) next[r.id] = r.count;
  await putSettingValue(db, INCIDENT_STATE_KEY, JSON.stringify(next));
  await putSettingValue(db, INCIDENT_SENT_AT_KEY, new Date().toISOString());
}

/** Runs the fifteen passes on the open database; never throws. */
export async function runCoherenceAutoRepair({ recordIncident = recordsNothing } = {}) {
  try {
    let db;
    try {
      db = await initDb();
    } catch (err) {
      log.warn(scope, 'base indisponible, retenté au prochain démarrage', { error: errorMessage(err) });
      return;
    }
    if (!(await firstRunCompleted())) return;
    const results = [];
    for (const pass of COHERENCE_PASSES) {
      try {
        const count = Number(await pass.run(db)) || 0;
        results.push({ id: pass.id, label: pass.label, count });
        if (count > 0) log.info(scope, `${pass.label} : ${count} corrigé(s)`, { id: pass.id, count });
      } catch (err) {
        log.warn(scope, 'passage échoué, retenté au prochain démarrage', { id: pass.id, error: errorMessage(err) });
      }
    }
    try {
      await emitCoherenceIncidents(db, results, recordIncident);
    } catch (err) {
      log.warn(scope, "émission d'incident échouée", { error: errorMessage(err) });
    }
  } catch (err) {
    log.warn(scope, 'passage échoué, retenté au prochain démarrage', { error: errorMessage(err) });
  }
}
