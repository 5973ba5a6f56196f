// The versioned migrations, one entry per data change or rebuild:
// {version, description, when?, batch?, sql}. The runner sorts them, so an
// entry may stand anywhere in the list. Each runs after the declarative pass
// and is harmless on empty tables, or its `when` answers false there.
import { schemaStatements } from './schemaText.js';
import { mailsFtsDdl } from './mailsFts.js';
import { log, errorMessage } from './log.js';
import { anyRow, columnNotNull, hasColumn, hasTable, tableSql } from './migrations/conditions.js';
import {
  ATTACHMENT_FILINGS_SIZED,
  CLASSES_YEAR_SCOPED,
  CLASS_TEACHERS_CLASS_NULLABLE,
  CONTACTS_EMAIL_NULLABLE,
} from './migrations/rebuilds.js';
import {
  BIRTH_DATE_FR_TO_ISO,
  CIVILITE_NORMALIZE,
  CLASSES_LEVEL_FROM_STUDENTS,
  COUNT_CLASSES_WITH_LEVELS,
  SUBMITTED_AT_PARIS_TO_UTC,
} from './migrations/conversions.js';
import {
  EBEP_DOCUMENT_LINKS,
  EBEP_DOCUMENT_VERSIONS_BACKFILL,
  EBEP_RECORDS_TO_LIVRETS,
  EBEP_STEP_LINKS_ORPHANS,
  PAI_RENEWAL_AS_ANNEX,
} from './migrations/specialNeedsData.js';
import { REPAIR_SCHOOL_YEAR_CLASS_LINKS } from './migrations/schoolYearLinks.js';

const SCOPE = 'schema.imperative';

function mailsAuAgain() {
  return `DROP TRIGGER IF EXISTS mails_au;\n${mailsFtsDdl().triggers[2]};`;
}

/** The journal index and its triggers exactly as the declarative text has them. */
function journalFtsSql() {
  const wanted = /^\s*CREATE\s+(VIRTUAL\s+TABLE|TRIGGER)\s+IF\s+NOT\s+EXISTS\s+(journal_fts|journal_ai|journal_ad|journal_au)\b/i;
  const found = schemaStatements().filter((s) => wanted.test(s));
  return `${found.map((s) => `${s.trim().replace(/;$/, '')};`).join('\n')}\nINSERT INTO journal_fts(journal_fts) VALUES('rebuild');`;
}

const APPEL_NUM_RESET = 'DROP INDEX IF EXISTS idx_students_appel_num;\nDELETE FROM appel_mobile_imports;';

const CLASSES_YEAR_KEY_PATTERN = /UNIQUE\s*\(\s*name\s*,\s*year\s*\)/i;
const FILINGS_KEY_PATTERN = /PRIMARY\s+KEY\s*\(\s*mail_id\s*,\s*filename\s*,\s*size_bytes\s*\)/i;

async function classLevelsNeeded(db) {
  for (const [table, columns] of [['classes', ['level']], ['students', ['level', 'class_id', 'status']]]) {
    for (const c of columns) if (!(await hasColumn(db, table, c))) return false;
  }
  try {
    const rows = await db.select(COUNT_CLASSES_WITH_LEVELS, []);
    log.info(SCOPE, 'classes_level_composite_from_students : classes recalculées depuis students.level', { count: Number(rows[0]?.n ?? 0) });
  } catch (err) {
    log.warn(SCOPE, 'comptage préalable échoué (non bloquant)', { error: errorMessage(err) });
  }
  return true;
}

export const IMPERATIVE_MIGRATIONS = [
  { version: 2, description: 'fts_au_trigger_conditional', get sql() { return mailsAuAgain(); } },
  {
    version: 3,
    description: 'drop_mail_absences_raw_json',
    when: (db) => hasColumn(db, 'mail_absences', 'raw_json'),
    sql: 'ALTER TABLE mail_absences DROP COLUMN raw_json;',
  },
  {
    version: 6,
    description: 'normalize_received_at_to_utc',
    sql:
      "UPDATE mails SET received_at = strftime('%Y-%m-%dT%H:%M:%SZ', received_at) " +
      "WHERE strftime('%Y-%m-%dT%H:%M:%SZ', received_at) IS NOT NULL AND received_at IS NOT strftime('%Y-%m-%dT%H:%M:%SZ', received_at);",
  },
  {
    version: 8,
    description: 'purge_mirrored_team_contacts',
    when: (db) =>
      anyRow(
        db,
        "SELECT 1 FROM contacts c WHERE c.kind = 'teacher' AND lower(c.email) IN " +
          "(SELECT lower(email) FROM class_teachers WHERE COALESCE(email, '') <> '') LIMIT 1",
      ),
    sql:
      "DELETE FROM contacts WHERE kind = 'teacher' AND lower(email) IN " +
      "(SELECT lower(email) FROM class_teachers WHERE COALESCE(email, '') <> '');",
  },
  { version: 9, description: 'ebep_records_to_livrets_v2', when: (db) => hasTable(db, 'ebep_records'), sql: EBEP_RECORDS_TO_LIVRETS },
  {
    version: 10,
    description: 'drop_dead_ai_tables',
    sql: ['mail_ai_analysis', 'ai_actions', 'contact_keywords_ia', 'contacts_ia', 'mail_remplacements']
      .map((t) => `DROP TABLE IF EXISTS ${t};`)
      .join('\n'),
  },
  {
    version: 11,
    description: 'accent_bundle_taches_rapides',
    sql:
      "UPDATE bundles SET title = 'Tâches rapides' WHERE is_quick = 1 AND title = 'Taches rapides';\n" +
      "UPDATE bundles SET description = 'Tâches du tout-venant, sans dossier dédié.' " +
      "WHERE is_quick = 1 AND description = 'Taches du tout-venant, sans dossier dedie.';",
  },
  { version: 12, description: 'journal_fts_and_links', get sql() { return journalFtsSql(); } },
  { version: 13, description: 'appel_num_per_class_reset', sql: APPEL_NUM_RESET },
  { version: 14, description: 'appel_num_drop_global_index_retry', sql: APPEL_NUM_RESET },
  { version: 16, description: 'fts_au_trigger_conditional_retry', get sql() { return mailsAuAgain(); } },
  {
    version: 18,
    description: 'violet_de_marque_dans_les_donnees',
    sql:
      "UPDATE doc_tags SET color = '#7B5BF0' WHERE lower(color) = '#7c3aed';\n" +
      "UPDATE bundles SET color = '#7B5BF0' WHERE lower(color) = '#7c3aed';",
  },
  {
    version: 19,
    description: 'contacts_email_nullable_for_onde_without_email',
    batch: true,
    when: (db) => columnNotNull(db, 'contacts', 'email'),
    sql: CONTACTS_EMAIL_NULLABLE,
  },
  { version: 21, description: 'drop_idx_mails_open', sql: 'DROP INDEX IF EXISTS idx_mails_open;' },
  {
    version: 22,
    description: 'scolarite_par_annee_scolaire',
    batch: true,
    when: async (db) => !CLASSES_YEAR_KEY_PATTERN.test(await tableSql(db, 'classes')),
    sql: CLASSES_YEAR_SCOPED,
  },
  {
    version: 23,
    description: 'attachment_filings_key_size_bytes',
    when: async (db) =>
      !FILINGS_KEY_PATTERN.test(await tableSql(db, 'attachment_filings')) || (await hasTable(db, 'attachment_filings_sized')),
    sql: ATTACHMENT_FILINGS_SIZED,
  },
  {
    version: 24,
    description: 'tasks_guide_hors_des_notes',
    when: (db) => hasColumn(db, 'tasks', 'guide'),
    sql:
      'UPDATE tasks SET guide = notes, notes = NULL ' +
      "WHERE library_step_id IS NOT NULL AND guide IS NULL AND notes LIKE '### %';",
  },
  { version: 25, description: 'drop_idx_origin_msgid', sql: 'DROP INDEX IF EXISTS idx_origin_msgid;' },
  { version: 26, description: 'drop_idx_mails_open_again', sql: 'DROP INDEX IF EXISTS idx_mails_open;' },
  {
    version: 27,
    description: 'birth_date_fr_to_iso_unambiguous',
    when: (db) => hasColumn(db, 'students', 'birth_date'),
    sql: BIRTH_DATE_FR_TO_ISO,
  },
  {
    version: 28,
    description: 'appel_mobile_imports_submitted_at_paris_to_utc',
    when: (db) => hasColumn(db, 'appel_mobile_imports', 'submitted_at'),
    sql: SUBMITTED_AT_PARIS_TO_UTC,
  },
  { version: 29, description: 'classes_level_composite_from_students', when: classLevelsNeeded, sql: CLASSES_LEVEL_FROM_STUDENTS },
  {
    version: 30,
    description: 'contacts_civilite_normalize_known_variants',
    when: (db) => hasColumn(db, 'contacts', 'civilite'),
    sql: CIVILITE_NORMALIZE,
  },
  {
    version: 31,
    description: 'class_teachers_class_nullable',
    batch: true,
    when: (db) => columnNotNull(db, 'class_teachers', 'class_id'),
    sql: CLASS_TEACHERS_CLASS_NULLABLE,
  },
  { version: 32, description: 'ebep_document_versions_backfill', sql: EBEP_DOCUMENT_VERSIONS_BACKFILL },
  { version: 33, description: 'ebep_document_links_atomic', sql: EBEP_DOCUMENT_LINKS },
  { version: 34, description: 'ebep_step_links_orphans_cleanup', sql: EBEP_STEP_LINKS_ORPHANS },
  { version: 35, description: 'appel_reference_opaque', sql: "DELETE FROM settings WHERE key LIKE 'class_appel_seq_%';" },
  {
    version: 36,
    description: 'drop_students_appel_num',
    when: (db) => hasColumn(db, 'students', 'appel_num'),
    sql: 'DROP INDEX IF EXISTS idx_students_appel_num;\nALTER TABLE students DROP COLUMN appel_num;',
  },
  {
    version: 37,
    description: 'drop_student_years_appel_num',
    when: (db) => hasColumn(db, 'student_years', 'appel_num'),
    sql: 'ALTER TABLE student_years DROP COLUMN appel_num;',
  },
  { version: 38, description: 'pai_renewal_pdf_as_annex', sql: PAI_RENEWAL_AS_ANNEX },
  { version: 39, description: 'repair_school_year_class_links', sql: REPAIR_SCHOOL_YEAR_CLASS_LINKS },
];
