// One-shot corrections of a school's data, run at start until each has succeeded
// once (its flag in settings is then "1"). They run in a fixed order; a failure is
// logged and leaves that cleanup pending for the next start.
import { invokeCommand } from '../commands.js';
import { initDb, setting } from './client.js';
import { ensureSchema } from './schema.js';
import { log, errorMessage } from './log.js';
import { putSettingValue } from './settingsWrite.js';

export const SCHOOL_VIRTUAL_ROOT = '__ECOLE__';
export const DEFAULT_MEETING_REPORT_TITLE = 'Compte rendu de réunion';
const DONE = '1';
const scope = 'cleanup';

// The document engine's builders of the meeting reports, loaded on demand by the area
// that owns them: {crInstitutionnelData, crEbepData, getTemplate}.
let meetingReportBuilders = async () => {
  throw new Error('moteur de documents indisponible');
};

export function setMeetingReportBuilders(loader) {
  meetingReportBuilders = loader;
}

const flagSet = async (key) => (await setting(key)) === DONE;
const schoolBoxPath = async () => String((await setting('school_box_path')) ?? '');

export function isSeparateLayout(layout, schoolAccountEmail) {
  return layout === 'separee' && String(schoolAccountEmail ?? '').trim() !== '';
}

function participantsOf(text) {
  if (!text) return [];
  try {
    const parsed = JSON.parse(text);
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

async function folderImportedState(flag) {
  if (await flagSet(flag)) return;
  const db = await initDb();
  const { rowsAffected } = await db.execute(
    "UPDATE mails SET state = 'done', updated_at = datetime('now') WHERE state = 'todo' AND folder NOT IN ('INBOX', $1)",
    [await schoolBoxPath()],
  );
  log.info(scope, `folder-imported state → done : ${rowsAffected} mails`);
  await putSettingValue(db, flag, DONE);
}

async function staleMailDupes(flag) {
  if (await flagSet(flag)) return;
  const db = await initDb();
  const separate = isSeparateLayout(await setting('mailbox_layout'), await setting('school_account_email'));
  const args = separate ? { viewFolderPrefix: SCHOOL_VIRTUAL_ROOT } : {};
  const deleted = await invokeCommand('bulk_dedup_stale_mail_duplicates', args);
  log.info(scope, `doublons de sync purgés (P0-1) : ${Number(deleted) || 0} ligne(s)`);
  await putSettingValue(db, flag, DONE);
}

async function backfillMailCc(flag) {
  if (await flagSet(flag)) return;
  const db = await initDb();
  await putSettingValue(db, 'folder_status_cache', '');
  await putSettingValue(db, 'last_full_sync_ms', '0');
  log.info(scope, 'Cc : prochaine sync forcée en full-fetch pour backfiller cc_json');
  await putSettingValue(db, flag, DONE);
}

async function autoDoneToNone(flag) {
  if (await flagSet(flag)) return;
  if ((await setting('mail_new_as_todo')) !== '0') return;
  const db = await initDb();
  const { rowsAffected } = await db.execute(
    "UPDATE mails SET state = 'none', updated_at = datetime('now') WHERE state = 'done' AND is_unread = 1 AND folder IN ('INBOX', $1)",
    [await schoolBoxPath()],
  );
  log.info(scope, `auto-done → none : ${rowsAffected} mails`);
  await putSettingValue(db, flag, DONE);
}

const INSERT_FORM_INSTANCE = 'INSERT INTO form_instances (type, host_type, host_id, data_json) VALUES ($1, $2, $3, $4)';

async function carryJournalMeetings(db, { crInstitutionnelData, getTemplate }) {
  const meetings = await db.select(
    `SELECT m.entry_id, m.participants_json, m.location, m.ordre_du_jour,
            j.title, j.entry_date, j.created_at, j.source_text, j.template_key
     FROM journal_meetings m JOIN direction_journal j ON j.id = m.entry_id
     WHERE NOT EXISTS (SELECT 1 FROM form_instances f
                       WHERE f.host_type = 'journal_entry' AND f.host_id = m.entry_id AND f.type = 'cr_institutionnel')`,
    [],
  );
  for (const m of meetings) {
    const decisions = await db.select(
      'SELECT text, owner, deadline FROM journal_decisions WHERE entry_id = $1 ORDER BY position, id',
      [m.entry_id],
    );
    const template = m.template_key ? getTemplate(m.template_key) : null;
    const data = crInstitutionnelData({
      entry: { title: m.title, entry_date: m.entry_date, created_at: m.created_at, source_text: m.source_text, template_key: m.template_key },
      meeting: { location: m.location, ordre_du_jour: m.ordre_du_jour, participants: participantsOf(m.participants_json) },
      decisions,
      title: template?.label || m.title || DEFAULT_MEETING_REPORT_TITLE,
    });
    await db.execute(INSERT_FORM_INSTANCE, ['cr_institutionnel', 'journal_entry', m.entry_id, JSON.stringify(data)]);
  }
  return meetings.length;
}

async function carryEbepMeetings(db, { crEbepData }) {
  const meetings = await db.select(
    `SELECT m.step_id, m.participants_json, m.constats, m.aides, m.conclusions,
            st.kind, st.date_faite, st.date_prevue, l.title AS livret_title,
            s.last_name, s.first_name, c.name AS class_name
     FROM ebep_meetings m
     JOIN ebep_steps st ON st.id = m.step_id
     JOIN ebep_livrets l ON l.id = st.livret_id
     JOIN students s ON s.id = l.student_id
     LEFT JOIN classes c ON c.id = s.class_id
     WHERE NOT EXISTS (SELECT 1 FROM form_instances f
                       WHERE f.host_type = 'ebep_step' AND f.host_id = m.step_id AND f.type = 'cr_ebep')`,
    [],
  );
  for (const m of meetings) {
    const data = crEbepData({
      student: { last_name: m.last_name, first_name: m.first_name, class_name: m.class_name ?? '' },
      livret: { title: m.livret_title },
      step: { kind: m.kind, date_faite: m.date_faite, date_prevue: m.date_prevue },
      meeting: { participants: participantsOf(m.participants_json), constats: m.constats, aides: m.aides, conclusions: m.conclusions },
    });
    await db.execute(INSERT_FORM_INSTANCE, ['cr_ebep', 'ebep_step', m.step_id, JSON.stringify(data)]);
  }
  return meetings.length;
}

async function backfillCrFormInstances(flag) {
  if (await flagSet(flag)) return;
  const db = await initDb();
  const rows = await db.select(
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('journal_meetings', 'ebep_meetings')",
    [],
  );
  const present = new Set(rows.map((r) => r.name));
  if (present.size === 0) {
    await putSettingValue(db, flag, DONE);
    return;
  }
  const builders = await meetingReportBuilders();
  const journal = present.has('journal_meetings') ? await carryJournalMeetings(db, builders) : 0;
  const ebep = present.has('ebep_meetings') ? await carryEbepMeetings(db, builders) : 0;
  log.info(scope, `CR historiques repris dans le moteur de documents : ${journal} institutionnel(s), ${ebep} EBEP`);
  await putSettingValue(db, flag, DONE);
}

async function dropLegacyMeetingTables(flag) {
  if (await flagSet(flag)) return;
  const db = await initDb();
  const backfilled = await db.select('SELECT value FROM settings WHERE key = $1 LIMIT 1', [CLEANUPS[4].flag]);
  if (backfilled[0]?.value !== DONE) {
    log.info(scope, 'CR : backfill non confirmé, suppression des tables legacy reportée');
    return;
  }
  await db.execute('DROP TRIGGER IF EXISTS trg_journal_cascade_links', []);
  await db.execute('DROP TABLE IF EXISTS journal_meetings', []);
  await db.execute('DROP TABLE IF EXISTS ebep_meetings', []);
  await ensureSchema(db);
  log.info(scope, 'CR : tables journal_meetings / ebep_meetings supprimées (unifiées dans form_instances)');
  await putSettingValue(db, flag, DONE);
}

export const CLEANUPS = Object.freeze([
  { name: 'folder-imported-state', flag: 'cleanup_folder_state_v1', run: folderImportedState },
  { name: 'stale-mail-dupes', flag: 'cleanup_stale_mail_dupes_v1', run: staleMailDupes },
  { name: 'backfill-mail-cc', flag: 'backfill_mail_cc_v1', run: backfillMailCc },
  { name: 'auto-done-to-none', flag: 'cleanup_auto_done_to_none_v1', run: autoDoneToNone },
  { name: 'backfill-cr-form-instances', flag: 'backfill_cr_form_instances_v1', run: backfillCrFormInstances },
  { name: 'drop-legacy-meeting-tables', flag: 'drop_legacy_meeting_tables_v1', run: dropLegacyMeetingTables },
]);

/** True once the first-run set-up is complete: a first start corrects nothing. */
export async function firstRunCompleted() {
  try {
    return (await setting('first_run_completed')) === DONE;
  } catch {
    return false;
  }
}

/** Runs the six cleanups in order; returns when all have been tried; never fails. */
export async function runStartupCleanups() {
  if (!(await firstRunCompleted())) return;
  for (const cleanup of CLEANUPS) {
    try {
      await cleanup.run(cleanup.flag);
    } catch (err) {
      log.warn(scope, `cleanup ${cleanup.name} failed`, { error: errorMessage(err) });
    }
  }
}
