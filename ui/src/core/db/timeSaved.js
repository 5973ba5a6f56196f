// Time saved: each successful action credits an estimate of the director's time, one
// row per receipt in time_saved_actions, so that a replayed change never counts twice;
// totals by week, month and school year. Also the registry of pending-work guards,
// through which the window waits for outstanding background writes before it closes.
import { captureCurrentDb, clearSettingCache, initDb, setSetting } from './client.js';
import { withBusyRetry } from './busyRetry.js';
import { log, errorMessage } from './log.js';

const kind = (seconds, label, cap) => Object.freeze(cap ? { seconds, label, cap } : { seconds, label });

/** Every kind of credit: seconds per unit, French label and, for one kind, a cap per credit. */
export const TIME_SAVED_ACTIONS = Object.freeze({
  fiche_eleve: kind(180, 'Consultation d’une fiche élève'),
  do_mail_envoye: kind(60, 'Envoi d’un message'),
  certificat_envoye: kind(180, 'Envoi d’un certificat de scolarité'),
  campagne_envoyee: kind(60, 'Envoi groupé aux familles', 1800),
  do_mail_classe: kind(30, 'Classement de messages'),
  do_mail_traite: kind(30, 'Suivi d’un message traité'),
  mail_organise: kind(30, 'Organisation de la messagerie'),
  do_absence_saisie: kind(120, 'Enregistrement d’une absence'),
  do_appel_releve: kind(60, 'Relève d’un appel'),
  appel_corrige: kind(60, 'Mise à jour de l’appel'),
  do_tache_creee: kind(60, 'Création d’une tâche'),
  do_tache_terminee: kind(30, 'Clôture d’une tâche'),
  tache_modifiee: kind(30, 'Mise à jour d’une tâche'),
  do_evenement_cree: kind(120, 'Création d’un événement'),
  evenement_modifie: kind(60, 'Mise à jour du calendrier'),
  do_journal_entree: kind(120, 'Création d’une entrée de journal'),
  compte_rendu_modele: kind(600, 'Création d’un compte rendu à partir d’un modèle'),
  journal_modifie: kind(60, 'Mise à jour du journal'),
  decision_journal: kind(120, 'Suivi d’une décision du journal'),
  do_document_produit: kind(180, 'Production d’un document'),
  do_document_importe: kind(60, 'Import de documents'),
  piece_jointe_rangee: kind(60, 'Rangement d’une pièce jointe'),
  documents_organises: kind(30, 'Organisation des documents'),
  do_ip_generee: kind(600, 'Production d’une information préoccupante'),
  signalement_absenteisme: kind(600, 'Préparation d’un signalement d’absentéisme'),
  do_ebep_etape: kind(120, 'Avancement d’une étape EBEP'),
  livret_ebep: kind(180, 'Mise à jour d’un livret EBEP'),
  dossier_ebep: kind(180, 'Préparation d’un dossier de suivi'),
  do_onde_import: kind(900, 'Import ONDE'),
  evaluation_importee: kind(900, 'Import d’évaluations nationales'),
  evaluations_modifiees: kind(120, 'Mise à jour des évaluations nationales'),
  eleve_modifie: kind(180, 'Mise à jour d’une fiche élève'),
  scolarite_modifiee: kind(120, 'Mise à jour de la scolarité'),
  classe_modifiee: kind(120, 'Mise à jour d’une classe'),
  ecole_configuree: kind(120, 'Mise à jour de l’organisation de l’école'),
  responsable_modifie: kind(120, 'Mise à jour des responsables d’un élève'),
  photo_eleve: kind(60, 'Mise à jour d’une photo élève'),
  contact_modifie: kind(60, 'Mise à jour du carnet d’adresses'),
  emploi_du_temps: kind(120, 'Mise à jour d’un emploi du temps'),
  apc: kind(180, 'Organisation des APC'),
  parcours: kind(120, 'Organisation d’un parcours'),
});

/** The actions whose success credits a kind (tasks_set_state, tasks_update and ebep_step_update are decided case by case). */
export const TIME_SAVED_API_CATEGORIES = Object.freeze({
  mail_organise: ['archive', 'trash_mail', 'bulk_trash', 'restore_mail', 'bulk_restore', 'set_mail_deadline',
    'set_mail_favorite', 'imap_folder_create', 'imap_folder_rename', 'imap_folder_delete'],
  appel_corrige: ['appel_slot_mark', 'absences_prevenu', 'absences_reason', 'absences_update', 'absences_delete'],
  tache_modifiee: ['tasks_set_category', 'tasks_set_deadline', 'tasks_set_priority', 'tasks_delete', 'tasks_archive', 'tasks_abandon'],
  evenement_modifie: ['events_update', 'events_delete'],
  journal_modifie: ['journal_update', 'journal_delete', 'journal_link_add', 'journal_link_remove', 'journal_links_set'],
  decision_journal: ['journal_decisions_save', 'journal_decision_update'],
  documents_organises: ['documents_forget', 'documents_repath', 'doc_tag_assign', 'doc_tag_unassign', 'doc_tags_create',
    'doc_tags_update', 'doc_tags_delete', 'doc_link_add', 'doc_link_remove'],
  signalement_absenteisme: ['absenteisme_reports_create'],
  livret_ebep: ['ebep_livret_create', 'ebep_livret_delete', 'ebep_livret_update', 'ebep_step_create', 'ebep_step_delete'],
  dossier_ebep: ['ebep_pai_compare_and_set', 'ebep_pai_document_append', 'ebep_amenagement_ps_create',
    'ebep_amenagement_ps_update', 'ebep_amenagement_ps_revision_create', 'ebep_amenagement_ps_document_append',
    'ebep_document_append', 'ebep_cr_proposal_create'],
  evaluation_importee: ['national_eval_import_create'],
  evaluations_modifiees: ['national_eval_matches_update', 'national_eval_import_delete', 'national_eval_imports_delete_all'],
  eleve_modifie: ['student_upsert', 'student_set_status', 'student_delete'],
  scolarite_modifiee: ['students_move', 'students_reorder', 'student_set_excluded'],
  classe_modifiee: ['class_create', 'class_rename', 'class_delete', 'class_merge_duplicate', 'class_levels_set',
    'class_teacher_upsert', 'class_teacher_delete'],
  ecole_configuree: ['school_year_advance', 'appel_dortoir_create', 'appel_dortoir_rename', 'appel_dortoir_delete',
    'appel_dortoir_set_students', 'appel_sieste_set_enabled'],
  responsable_modifie: ['student_parent_link', 'student_parent_unlink', 'student_parent_update',
    'student_authorized_person_save', 'student_authorized_person_delete'],
  photo_eleve: ['student_photo_set', 'student_photo_delete', 'student_photos_clear'],
  contact_modifie: ['contacts_book_upsert', 'contacts_group_save', 'contacts_group_delete', 'contact_set_status', 'rpe_upsert', 'rpe_delete'],
  emploi_du_temps: ['accompagnant_save', 'accompagnant_delete', 'edt_assignments_set', 'edt_assignments_remove',
    'edt_presence_set', 'edt_notification_upsert', 'edt_notification_delete'],
  apc: ['apc_period_plan_save', 'apc_period_enroll', 'apc_student_participation'],
  parcours: ['bundles_create', 'bundles_update', 'bundles_archive', 'bundles_delete'],
});

const KIND_OF_ACTION = new Map(
  Object.entries(TIME_SAVED_API_CATEGORIES).flatMap(([k, actions]) => actions.map((a) => [a, k])),
);
const NOTHING_DONE_FLAGS = ['replayed', 'already_exists', 'already_deleted', 'unchanged', 'noop'];
const ZERO_COUNTS = ['updated', 'deleted', 'changed', 'count'];

/** The kind a successful dispatcher action credits, or null. */
export function classifyTimeSaved(action, args, result) {
  if (!result || result.ok !== true) return null;
  if (NOTHING_DONE_FLAGS.some((f) => result[f])) return null;
  if (ZERO_COUNTS.some((f) => result[f] === 0) || result.applied === false) return null;
  const a = args ?? {};
  if (a.onde_seen || a.time_saved_source === 'onde' || a.source === 'onde_import') return null;
  if (action === 'tasks_set_state') return a.state === 'done' ? 'do_tache_terminee' : 'tache_modifiee';
  if (action === 'tasks_update') return a.status === 'done' ? null : 'tache_modifiee';
  if (action === 'ebep_step_update') return a.status !== undefined && a.title === undefined ? null : 'livret_ebep';
  return KIND_OF_ACTION.get(action) ?? null;
}

// ---- Pending-work guards ------------------------------------------------------------

const guards = new Map();
const PENDING = Object.freeze({ pending: true });

/** Registers `guard` {pending(), preserve()} under `name`; answers its remover. */
export function registerPendingGuard(name, guard) {
  guards.set(name, guard);
  return () => {
    if (guards.get(name) === guard) guards.delete(name);
  };
}

function hasPending(guard) {
  try {
    return Boolean(guard.pending());
  } catch {
    return true; // a guard that cannot tell is waited for
  }
}

/** A fixed object while any guard has pending work, else null. */
export function pendingGuardSentinel() {
  for (const guard of guards.values()) if (hasPending(guard)) return PENDING;
  return null;
}

/** Waits for each guard with pending work; false as soon as one cannot preserve its work. */
export async function preservePending() {
  for (const guard of [...guards.values()]) {
    if (!hasPending(guard)) continue;
    let kept = false;
    try {
      kept = await guard.preserve();
    } catch {
      kept = false;
    }
    if (!kept) return false;
  }
  return pendingGuardSentinel() === null;
}

// ---- Credits -------------------------------------------------------------------------

export const TIME_SAVED_CHANGED_EVENT = 'vantrel:time-saved-changed';
const INSERT_CREDIT =
  'INSERT INTO time_saved_actions (receipt, action, occurred_at, seconds) VALUES ($1, $2, $3, $4) ' +
  'ON CONFLICT(receipt) DO NOTHING';

function announceChange() {
  try {
    globalThis.document?.dispatchEvent?.(new Event(TIME_SAVED_CHANGED_EVENT));
  } catch {
    // a page without listeners
  }
}

// One chain of writes per handle; the "time-saved" guard stands while any is outstanding.
const chains = new WeakMap();
const outstanding = new Set();
let removeGuard = null;

const timeSavedGuard = {
  pending: () => outstanding.size > 0,
  preserve: async () => {
    while (outstanding.size > 0) await Promise.allSettled([...outstanding]);
    return true;
  },
};

function chainWrite(db, write) {
  const previous = chains.get(db) ?? Promise.resolve();
  const next = previous.then(write);
  chains.set(db, next);
  outstanding.add(next);
  removeGuard ??= registerPendingGuard('time-saved', timeSavedGuard);
  next.finally(() => {
    outstanding.delete(next);
    if (chains.get(db) === next) chains.delete(db);
    if (outstanding.size === 0 && removeGuard) {
      removeGuard();
      removeGuard = null;
    }
  });
  return next;
}

/** Credits `units` of `kind` once per receipt; never throws. */
export function recordTimeSaved(kindName, { db, units = 1, receipt } = {}) {
  const def = Object.hasOwn(TIME_SAVED_ACTIONS, kindName) ? TIME_SAVED_ACTIONS[kindName] : null;
  if (!def || !Number.isSafeInteger(units) || units < 1) return undefined;
  const seconds = def.cap ? Math.min(def.seconds * units, def.cap) : def.seconds * units;
  const occurredAt = Date.now();
  const handle = db ?? captureCurrentDb()?.db;
  if (!handle) return undefined;
  const stored = `${kindName}:${receipt ?? globalThis.crypto.randomUUID()}`;
  return chainWrite(handle, async () => {
    try {
      const { rowsAffected } = await withBusyRetry(() => handle.execute(INSERT_CREDIT, [stored, kindName, occurredAt, seconds]));
      if (rowsAffected > 0) announceChange();
    } catch (err) {
      log.warn('usage.tempsGagne', 'action non enregistrée', { action: kindName, error: errorMessage(err) });
    }
  });
}

/** Resolves once the handle's credits written so far are settled. */
function settled(db) {
  return (chains.get(db) ?? Promise.resolve()).catch(() => {});
}

/** Totals per kind of the credits from `from` (included) to `until` (excluded), in milliseconds. */
export async function timeSavedTotals(db, { from = 0, until = Number.MAX_SAFE_INTEGER } = {}) {
  await settled(db);
  const rows = await db.select(
    'SELECT action, COUNT(*) AS count, SUM(seconds) AS seconds FROM time_saved_actions ' +
      'WHERE occurred_at >= $1 AND occurred_at < $2 GROUP BY action ORDER BY seconds DESC, action ASC',
    [from, until],
  );
  const actions = rows.map((r) => ({ action: r.action, count: Number(r.count), seconds: Number(r.seconds) }));
  return { actions, seconds: actions.reduce((sum, r) => sum + r.seconds, 0) };
}

/** Local midnights starting the week (Monday), the month and the school year (1 August) of `instant`. */
export function timeSavedPeriodStarts(instant = new Date()) {
  const d = instant instanceof Date ? instant : new Date(instant);
  const y = d.getFullYear();
  const m = d.getMonth();
  const sinceMonday = (d.getDay() + 6) % 7;
  return {
    week: new Date(y, m, d.getDate() - sinceMonday).getTime(),
    month: new Date(y, m, 1).getTime(),
    year: new Date(m >= 7 ? y : y - 1, 7, 1).getTime(),
  };
}

export async function timeSavedSummary(db, date = new Date()) {
  const starts = timeSavedPeriodStarts(date);
  const [week, month, year] = await Promise.all([
    timeSavedTotals(db, { from: starts.week }),
    timeSavedTotals(db, { from: starts.month }),
    timeSavedTotals(db, { from: starts.year }),
  ]);
  return { week, month, year };
}

/** "0 min", "Moins de 5 min", "≈ 25 min", "≈ 1 h", "≈ 2 h 10". */
export function formatTimeSaved(seconds) {
  const s = Number(seconds) || 0;
  const minutes = Math.max(0, Math.floor(s / 60));
  if (minutes === 0) return s > 0 ? 'Moins de 5 min' : '0 min';
  if (minutes < 5) return 'Moins de 5 min';
  if (minutes < 60) return `≈ ${Math.floor(minutes / 5) * 5} min`;
  const hours = Math.floor(minutes / 60);
  const rest = Math.floor((minutes % 60) / 10) * 10;
  return rest === 0 ? `≈ ${hours} h` : `≈ ${hours} h ${String(rest).padStart(2, '0')}`;
}

// ---- History reconstruction -------------------------------------------------------------

export const BACKFILL_DONE_KEY = 'time_saved_backfill_done';
const secondsOf = (column) => `CAST(strftime('%s', ${column}) AS INTEGER) * 1000`;

// Each source: the kind it credits, the table's rows (ref, instant, units) and, for the
// campaigns, a receipt equal to the live credit's so that the two meet.
const BACKFILL_SOURCES = Object.freeze([
  { action: 'do_absence_saisie', rows: `SELECT 'mail-absence-' || id AS ref, ${secondsOf('created_at')} AS at, 1 AS units FROM mail_absences WHERE mail_id IS NOT NULL` },
  { action: 'campagne_envoyee', liveReceipt: true, rows: `SELECT CAST(id AS TEXT) AS ref, ${secondsOf('finished_at')} AS at, sent_count AS units FROM mail_campaigns WHERE status IN ('done', 'cancelled') AND sent_count > 0` },
  { action: 'certificat_envoye', rows: `SELECT 'certificat-' || message_id AS ref, ${secondsOf('sent_at')} AS at, 1 AS units FROM mail_certificats_sent` },
  { action: 'compte_rendu_modele', rows: `SELECT 'journal-' || id AS ref, ${secondsOf('created_at')} AS at, 1 AS units FROM direction_journal WHERE kind = 'cr' AND template_key IS NOT NULL AND template_key <> '' AND template_key <> 'cr_libre'` },
  { action: 'do_appel_releve', rows: `SELECT 'appel-' || class_ref || '-' || date || '-' || period AS ref, ${secondsOf("date || ' 12:00:00'")} AS at, 1 AS units FROM appel_mobile_imports WHERE period IN ('AM', 'PM') AND substr(class_ref, -5) IS NOT ':desk'` },
  { action: 'piece_jointe_rangee', rows: `SELECT 'piece-' || mail_id || '-' || size_bytes || '-' || filename AS ref, ${secondsOf('filed_at')} AS at, 1 AS units FROM attachment_filings` },
  { action: 'evaluation_importee', rows: `SELECT 'evaluations-' || id AS ref, ${secondsOf('imported_at')} AS at, 1 AS units FROM national_eval_imports` },
  { action: 'do_onde_import', rows: "SELECT 'onde-' || value AS ref, CAST(value AS INTEGER) AS at, 1 AS units FROM settings WHERE key = 'onde_last_sync_at'" },
]);

function backfillStatement({ action, rows, liveReceipt }) {
  const def = TIME_SAVED_ACTIONS[action];
  const receipt = liveReceipt ? `'${action}:' || ref` : `'${action}:reprise:' || ref`;
  const seconds = def.cap ? `MIN(units * ${def.seconds}, ${def.cap})` : `units * ${def.seconds}`;
  return (
    'INSERT INTO time_saved_actions (receipt, action, occurred_at, seconds) ' +
    `SELECT ${receipt}, '${action}', at, ${seconds} FROM (${rows}) ` +
    'WHERE ref IS NOT NULL AND units > 0 AND at >= $1 AND at <= $2 ON CONFLICT(receipt) DO NOTHING'
  );
}

/** Fills the current school year from the records made before the first live credit, once per database. */
export async function backfillTimeSaved(db) {
  const scope = 'usage.tempsGagne';
  try {
    const handle = db ?? (await initDb());
    const done = await handle.select('SELECT value FROM settings WHERE key = $1 LIMIT 1', [BACKFILL_DONE_KEY]);
    if (done[0]?.value === '1') return;
    await settled(handle);
    const first = await handle.select('SELECT MIN(occurred_at) AS first FROM time_saved_actions', []);
    const until = first[0]?.first ?? Date.now();
    const from = timeSavedPeriodStarts(new Date()).year;
    const outcomes = await Promise.allSettled(
      BACKFILL_SOURCES.map((source) => handle.execute(backfillStatement(source), [from, until])),
    );
    const failed = BACKFILL_SOURCES.filter((_, i) => outcomes[i].status === 'rejected').map((s) => s.action);
    if (failed.length) log.warn(scope, "reprise partielle de l'historique", { actions: failed });
    await setSetting(handle, BACKFILL_DONE_KEY, '1');
    clearSettingCache(BACKFILL_DONE_KEY);
    const added = outcomes.reduce((n, o) => n + (o.status === 'fulfilled' ? o.value.rowsAffected : 0), 0);
    if (added > 0) announceChange();
  } catch (err) {
    log.warn(scope, "reprise de l'historique impossible", { error: errorMessage(err) });
  }
}
