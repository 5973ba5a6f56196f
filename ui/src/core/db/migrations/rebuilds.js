// The table rebuilds. SQLite cannot change a column's constraint in place, so
// each builds the new table, copies the rows with their ids, drops the old one
// and renames the new one. Renames run with legacy_alter_table ON on their
// connection: with the default, the rename re-checks every trigger of the
// schema and fails when one of them names a table that no longer exists, and
// the old database would then never open.
import { CURRENT_SCHOOL_YEAR_SQL } from './schoolYearSql.js';

const NOW = "datetime('now')";

/** Wraps a rebuild for batch mode: one transaction, foreign keys off, legacy renames. */
function batch(body) {
  return [
    'PRAGMA foreign_keys = OFF;',
    'PRAGMA legacy_alter_table = ON;',
    'BEGIN;',
    body.trim(),
    'COMMIT;',
    'PRAGMA legacy_alter_table = OFF;',
    'PRAGMA foreign_keys = ON;',
  ].join('\n');
}

const CONTACT_COLUMNS =
  'id, email, full_name, phone, role, structure, notes, category, kind, status, civilite, usage_name, last_name, ' +
  'first_name, address, postal_code, commune, country, phone_home, phone_work, phone_mobile, pcs, ' +
  'address_authorization, created_at, updated_at';

export const CONTACTS_EMAIL_NULLABLE = batch(`
DROP TABLE IF EXISTS temp._contacts_avant;
DROP TABLE IF EXISTS temp._contacts_garde;
CREATE TEMP TABLE _contacts_avant AS SELECT
  (SELECT COUNT(*) FROM student_parents) AS liens,
  (SELECT COUNT(*) FROM rpe_members WHERE contact_id IS NOT NULL) AS rattaches;
CREATE TABLE IF NOT EXISTS contacts_nullable_email (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT,
  full_name TEXT, phone TEXT, role TEXT, structure TEXT, notes TEXT, category TEXT,
  kind TEXT DEFAULT 'other',
  status TEXT NOT NULL DEFAULT 'active',
  civilite TEXT, usage_name TEXT, last_name TEXT, first_name TEXT, address TEXT, postal_code TEXT, commune TEXT,
  country TEXT, phone_home TEXT, phone_work TEXT, phone_mobile TEXT, pcs TEXT, address_authorization TEXT,
  created_at TEXT NOT NULL DEFAULT (${NOW}),
  updated_at TEXT NOT NULL DEFAULT (${NOW}),
  UNIQUE(email COLLATE NOCASE)
);
INSERT OR IGNORE INTO contacts_nullable_email (${CONTACT_COLUMNS})
  SELECT ${CONTACT_COLUMNS.replace('email', "NULLIF(email, '')")} FROM contacts;
DROP TABLE contacts;
ALTER TABLE contacts_nullable_email RENAME TO contacts;
CREATE INDEX IF NOT EXISTS idx_contacts_name ON contacts(full_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_contacts_email ON contacts(email COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_contacts_kind ON contacts(kind);
CREATE INDEX IF NOT EXISTS idx_contacts_status ON contacts(status);
CREATE INDEX IF NOT EXISTS idx_contacts_updated_at ON contacts(updated_at DESC);
CREATE TEMP TABLE _contacts_garde (perdus INTEGER NOT NULL CHECK (perdus = 0));
INSERT INTO _contacts_garde (perdus) SELECT
  (a.liens - (SELECT COUNT(*) FROM student_parents))
  + (a.rattaches - (SELECT COUNT(*) FROM rpe_members WHERE contact_id IS NOT NULL))
  FROM _contacts_avant a;
DROP TABLE temp._contacts_garde;
DROP TABLE temp._contacts_avant;
`);

export const CLASSES_YEAR_SCOPED = batch(`
DROP TABLE IF EXISTS temp._scolarite_avant;
DROP TABLE IF EXISTS temp._scolarite_avant_ens;
DROP TABLE IF EXISTS temp._scolarite_garde;
CREATE TEMP TABLE _scolarite_avant AS SELECT id, class_id FROM students WHERE class_id IS NOT NULL;
CREATE TEMP TABLE _scolarite_avant_ens AS SELECT COUNT(*) AS n FROM class_teachers;
CREATE TABLE IF NOT EXISTS classes_year_scoped (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  year TEXT NOT NULL DEFAULT '',
  level TEXT,
  cycle TEXT,
  appel_sub_pin TEXT,
  created_at TEXT NOT NULL DEFAULT (${NOW}),
  updated_at TEXT NOT NULL DEFAULT (${NOW}),
  UNIQUE(name, year)
);
INSERT OR IGNORE INTO classes_year_scoped (id, name, year, level, cycle, appel_sub_pin, created_at, updated_at)
  SELECT id, name, ${CURRENT_SCHOOL_YEAR_SQL}, level, cycle, appel_sub_pin, created_at, updated_at FROM classes;
DROP TABLE classes;
ALTER TABLE classes_year_scoped RENAME TO classes;
CREATE INDEX IF NOT EXISTS idx_classes_name ON classes(name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_classes_year ON classes(year);
CREATE TEMP TABLE _scolarite_garde (perdus INTEGER NOT NULL CHECK (perdus = 0));
INSERT INTO _scolarite_garde (perdus) SELECT
  (SELECT COUNT(*) FROM _scolarite_avant a LEFT JOIN students s ON s.id = a.id WHERE s.class_id IS NOT a.class_id)
  + ((SELECT n FROM _scolarite_avant_ens) - (SELECT COUNT(*) FROM class_teachers));
DROP TABLE temp._scolarite_garde;
DROP TABLE temp._scolarite_avant_ens;
DROP TABLE temp._scolarite_avant;
INSERT OR IGNORE INTO school_years (year, status) VALUES (${CURRENT_SCHOOL_YEAR_SQL}, 'open');
INSERT OR IGNORE INTO student_years (student_id, year, level, class_id, status, departure_date, sort_order)
  SELECT s.id, y.year, s.level, s.class_id, s.status, s.departure_date, s.sort_order
  FROM students s, (SELECT year FROM school_years WHERE status = 'open' ORDER BY year LIMIT 1) y;
`);

export const CLASS_TEACHERS_CLASS_NULLABLE = batch(`
DROP TABLE IF EXISTS temp._class_teachers_avant;
DROP TABLE IF EXISTS temp._class_teachers_garde;
CREATE TEMP TABLE _class_teachers_avant AS SELECT
  (SELECT COUNT(*) FROM class_teachers) AS enseignants,
  (SELECT COUNT(*) FROM event_attendees) AS participations;
CREATE TABLE class_teachers_nullable_class (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  class_id INTEGER REFERENCES classes(id) ON DELETE CASCADE,
  full_name TEXT NOT NULL,
  first_name TEXT, last_name TEXT, email TEXT, role TEXT, appel_pin TEXT, civilite TEXT,
  created_at TEXT NOT NULL DEFAULT (${NOW})
);
INSERT INTO class_teachers_nullable_class (id, class_id, full_name, first_name, last_name, email, role, appel_pin, civilite, created_at)
  SELECT id, class_id, full_name, first_name, last_name, email, role, appel_pin, civilite, created_at FROM class_teachers;
DROP TABLE class_teachers;
ALTER TABLE class_teachers_nullable_class RENAME TO class_teachers;
CREATE INDEX IF NOT EXISTS idx_class_teachers_class ON class_teachers(class_id);
CREATE TEMP TABLE _class_teachers_garde (perdus INTEGER NOT NULL CHECK (perdus = 0));
INSERT INTO _class_teachers_garde (perdus) SELECT
  (a.enseignants - (SELECT COUNT(*) FROM class_teachers))
  + (a.participations - (SELECT COUNT(*) FROM event_attendees))
  FROM _class_teachers_avant a;
DROP TABLE temp._class_teachers_garde;
DROP TABLE temp._class_teachers_avant;
`);

// Plain mode, resumable: after an interruption between the drop and the
// rename, the declarative pass recreates an empty attachment_filings, the copy
// adds nothing and the drop and rename put the kept rows back.
export const ATTACHMENT_FILINGS_SIZED = `
CREATE TABLE IF NOT EXISTS attachment_filings_sized (
  mail_id INTEGER NOT NULL REFERENCES mails(internal_id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  document_path TEXT NOT NULL,
  filed_at TEXT NOT NULL DEFAULT (${NOW}),
  PRIMARY KEY (mail_id, filename, size_bytes)
);
INSERT OR IGNORE INTO attachment_filings_sized (mail_id, filename, size_bytes, document_path, filed_at)
  SELECT f.mail_id, f.filename,
    COALESCE((SELECT a.size_bytes FROM attachments a WHERE a.mail_id = f.mail_id AND a.filename = f.filename ORDER BY a.id LIMIT 1), 0),
    f.document_path, f.filed_at
  FROM attachment_filings f;
DROP TABLE IF EXISTS attachment_filings;
PRAGMA legacy_alter_table = ON;
ALTER TABLE attachment_filings_sized RENAME TO attachment_filings;
PRAGMA legacy_alter_table = OFF;
`;
