// Data moves of the special-needs follow-up: flat records into booklets, PAI
// documents into the version register, their links, and renewal annexes.
const NOW = "datetime('now')";
const json = (col) => `(CASE WHEN json_valid(${col}) THEN ${col} ELSE '{}' END)`;
const PAI_FORM = (f) =>
  `${f}.host_type = 'ebep_step' AND ${f}.type = 'pai_national' AND EXISTS (SELECT 1 FROM ebep_steps s WHERE s.id = ${f}.host_id AND s.kind = 'pai')`;

export const EBEP_RECORDS_TO_LIVRETS = `
CREATE TABLE IF NOT EXISTS ebep_livrets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  student_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'ouvert',
  opened_at TEXT,
  closed_at TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (${NOW}),
  updated_at TEXT NOT NULL DEFAULT (${NOW}),
  FOREIGN KEY (student_id) REFERENCES students(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS ebep_steps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  livret_id INTEGER NOT NULL,
  parent_step_id INTEGER,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'a_faire',
  owner TEXT NOT NULL DEFAULT 'moi',
  date_prevue TEXT,
  date_faite TEXT,
  date_echeance TEXT,
  notes TEXT,
  task_id INTEGER,
  event_id INTEGER,
  created_at TEXT NOT NULL DEFAULT (${NOW}),
  updated_at TEXT NOT NULL DEFAULT (${NOW}),
  FOREIGN KEY (livret_id) REFERENCES ebep_livrets(id) ON DELETE CASCADE,
  FOREIGN KEY (parent_step_id) REFERENCES ebep_steps(id) ON DELETE SET NULL
);
INSERT INTO ebep_livrets (student_id, title, status, opened_at)
  SELECT DISTINCT r.student_id, 'Suivi EBEP', 'ouvert', date('now') FROM ebep_records r
  WHERE NOT EXISTS (SELECT 1 FROM ebep_livrets l WHERE l.student_id = r.student_id AND l.title = 'Suivi EBEP');
INSERT INTO ebep_steps (livret_id, kind, title, status, date_faite, date_echeance, notes)
  SELECT l.id, r.kind, r.title, r.status, r.date_event, r.date_echeance, r.notes
  FROM ebep_records r JOIN ebep_livrets l ON l.student_id = r.student_id AND l.title = 'Suivi EBEP'
  WHERE NOT EXISTS (SELECT 1 FROM ebep_steps s WHERE s.livret_id = l.id);
DROP TABLE IF EXISTS ebep_records;
`;

const WINNERS = `WITH pr_candidates AS (
  SELECT f.id, f.host_id, TRIM(f.file_path) AS file_path, f.updated_at, f.created_at,
    TRIM(json_extract(${json('f.data_json')}, '$.annee')) AS annee
  FROM form_instances f JOIN ebep_steps s ON s.id = f.host_id AND s.kind = 'pai'
  WHERE f.host_type = 'ebep_step' AND f.type = 'pai_rentree' AND TRIM(COALESCE(f.file_path, '')) <> ''
    AND json_type(${json('f.data_json')}, '$.annee') = 'text'
), pr_valid AS (
  SELECT * FROM pr_candidates
  WHERE annee GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]'
    AND CAST(substr(annee, 6, 4) AS INTEGER) = CAST(substr(annee, 1, 4) AS INTEGER) + 1
), pr_ranked AS (
  SELECT *, ROW_NUMBER() OVER (PARTITION BY host_id, annee ORDER BY updated_at DESC, id DESC) AS rn FROM pr_valid
), pai_rentree_winners AS (
  SELECT * FROM pr_ranked WHERE rn = 1
)`;

const SIGNED_PATH = `TRIM(json_extract(${json('f.data_json')}, '$.pai_signe_path'))`;
const HAS_SIGNED_PATH = `json_type(${json('f.data_json')}, '$.pai_signe_path') = 'text' AND ${SIGNED_PATH} <> ''`;
const VERSION_COLUMNS = '(step_id, role, cycle_key, source, version, is_active, document_id, path_snapshot, created_at, updated_at)';
const STAMP = `COALESCE(f.updated_at, f.created_at, ${NOW})`;
const noVersion = (role, cycle) =>
  `NOT EXISTS (SELECT 1 FROM ebep_document_versions v WHERE v.step_id = f.host_id AND v.role = '${role}' AND v.cycle_key = ${cycle})`;

export const EBEP_DOCUMENT_VERSIONS_BACKFILL = `
INSERT OR IGNORE INTO documents (path)
  SELECT DISTINCT TRIM(f.file_path) FROM form_instances f WHERE ${PAI_FORM('f')} AND TRIM(COALESCE(f.file_path, '')) <> '';
INSERT OR IGNORE INTO documents (path)
  SELECT DISTINCT ${SIGNED_PATH} FROM form_instances f WHERE ${PAI_FORM('f')} AND ${HAS_SIGNED_PATH};
${WINNERS}
INSERT OR IGNORE INTO documents (path) SELECT DISTINCT file_path FROM pai_rentree_winners;
INSERT INTO ebep_document_versions ${VERSION_COLUMNS}
  SELECT f.host_id, 'dossier_initial', '', 'generated', 1, 1, d.id, d.path, ${STAMP}, ${STAMP}
  FROM form_instances f JOIN documents d ON d.path = TRIM(f.file_path)
  WHERE ${PAI_FORM('f')} AND TRIM(COALESCE(f.file_path, '')) <> '' AND ${noVersion('dossier_initial', "''")};
INSERT INTO ebep_document_versions ${VERSION_COLUMNS}
  SELECT f.host_id, 'pai_signe', '', 'imported', 1, 1, d.id, d.path, ${STAMP}, ${STAMP}
  FROM form_instances f JOIN documents d ON d.path = ${SIGNED_PATH}
  WHERE ${PAI_FORM('f')} AND ${HAS_SIGNED_PATH} AND ${noVersion('pai_signe', "''")};
${WINNERS}
INSERT INTO ebep_document_versions ${VERSION_COLUMNS}
  SELECT f.host_id, 'verification_rentree', f.annee, 'generated', 1, 1, d.id, d.path, ${STAMP}, ${STAMP}
  FROM pai_rentree_winners f JOIN documents d ON d.path = f.file_path
  WHERE ${noVersion('verification_rentree', 'f.annee')};
`;

export const EBEP_DOCUMENT_LINKS = `
INSERT OR IGNORE INTO doc_links (document_id, target_type, target_id)
  SELECT DISTINCT v.document_id, 'ebep_step', v.step_id FROM ebep_document_versions v
  JOIN documents d ON d.id = v.document_id JOIN ebep_steps s ON s.id = v.step_id
  WHERE v.document_id IS NOT NULL;
INSERT OR IGNORE INTO doc_links (document_id, target_type, target_id)
  SELECT DISTINCT v.document_id, 'student', l.student_id FROM ebep_document_versions v
  JOIN documents d ON d.id = v.document_id JOIN ebep_steps s ON s.id = v.step_id JOIN ebep_livrets l ON l.id = s.livret_id
  WHERE v.document_id IS NOT NULL;
`;

export const EBEP_STEP_LINKS_ORPHANS = `
DELETE FROM doc_links WHERE target_type = 'ebep_step' AND target_id NOT IN (SELECT id FROM ebep_steps);
`;

/** The renewal date of the version row v, or NULL. */
export function renewalDateSql(v) {
  return `(SELECT json_extract(r.value, '$.date')
    FROM form_instances f, json_each(${json('f.data_json')}, '$.entree.renouvellements') r
    WHERE ${PAI_FORM('f')} AND f.host_id = ${v}.step_id AND json_valid(f.data_json)
      AND json_extract(r.value, '$.document_version_id') = ${v}.id
      AND json_extract(r.value, '$.date') GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
      AND ${v}.id IS NOT json_extract(${json('f.data_json')}, '$.entree.document_effet_version_id')
    ORDER BY CAST(r.key AS INTEGER) LIMIT 1)`;
}

/** The id of the active signed version of the step, or NULL. */
export function activeSignedVersionSql(step) {
  return `(SELECT a.id FROM ebep_document_versions a WHERE a.step_id = ${step} AND a.role = 'pai_signe' AND a.cycle_key = '' AND a.is_active = 1 LIMIT 1)`;
}

export const PAI_RENEWAL_AS_ANNEX = `
UPDATE ebep_document_versions AS v SET role = 'pai_renouvellement', cycle_key = ${renewalDateSql('v')}, version = 1, is_active = 1,
  replaced_at = NULL, replaced_by_id = NULL, updated_at = ${NOW}
WHERE v.role = 'pai_signe' AND v.cycle_key = '' AND ${renewalDateSql('v')} IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM ebep_document_versions o WHERE o.step_id = v.step_id AND o.id <> v.id AND o.role = 'pai_renouvellement' AND o.cycle_key = ${renewalDateSql('v')});
UPDATE ebep_document_versions SET is_active = 1, replaced_at = NULL, replaced_by_id = NULL, updated_at = ${NOW}
WHERE id IN (
  SELECT (SELECT p.id FROM ebep_document_versions p WHERE p.step_id = st.step_id AND p.role = 'pai_signe' AND p.cycle_key = '' ORDER BY p.version DESC LIMIT 1)
  FROM (SELECT DISTINCT step_id FROM ebep_document_versions WHERE role = 'pai_renouvellement') st
  WHERE ${activeSignedVersionSql('st.step_id')} IS NULL);
UPDATE form_instances SET
  data_json = json_set(data_json,
    '$.protocole.signed_document_version_id', ${activeSignedVersionSql('form_instances.host_id')},
    '$.protocole.valide_le', CASE WHEN ${activeSignedVersionSql('form_instances.host_id')} IS NULL THEN NULL ELSE json_extract(data_json, '$.protocole.valide_le') END),
  updated_at = ${NOW}
WHERE ${PAI_FORM('form_instances')} AND json_valid(data_json)
  AND json_extract(${json('data_json')}, '$.protocole.signed_document_version_id') IN (
    SELECT r.id FROM ebep_document_versions r WHERE r.step_id = form_instances.host_id AND r.role = 'pai_renouvellement');
`;
