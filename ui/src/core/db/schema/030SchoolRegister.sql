-- School register: classes, school years, pupils and their satellites.
-- The school-year triggers and the view that carries the year advance are
-- installed after the declarative pass (schoolYears.sql).

CREATE TABLE IF NOT EXISTS classes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  year TEXT NOT NULL DEFAULT '',
  level TEXT,
  cycle TEXT,
  appel_sub_pin TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (name, year)
);

CREATE INDEX IF NOT EXISTS idx_classes_name ON classes(name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_classes_year ON classes(year);

CREATE TABLE IF NOT EXISTS school_years (
  year TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'open',
  opened_at TEXT NOT NULL DEFAULT (datetime('now')),
  closed_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_school_years_single_open ON school_years(status) WHERE status = 'open';

CREATE TABLE IF NOT EXISTS student_years (
  student_id INTEGER NOT NULL REFERENCES students(id) ON DELETE CASCADE,
  year TEXT NOT NULL REFERENCES school_years(year) ON DELETE CASCADE,
  level TEXT,
  class_id INTEGER REFERENCES classes(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'active',
  entry_date TEXT,
  departure_date TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (student_id, year)
);

CREATE INDEX IF NOT EXISTS idx_student_years_year ON student_years(year);
CREATE INDEX IF NOT EXISTS idx_student_years_class ON student_years(class_id);

CREATE TABLE IF NOT EXISTS students (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ine TEXT UNIQUE,
  last_name TEXT,
  first_name TEXT,
  usage_name TEXT,
  birth_date TEXT,
  sex TEXT,
  address TEXT,
  postal_code TEXT,
  commune TEXT,
  country TEXT,
  level TEXT,
  class_id INTEGER REFERENCES classes(id) ON DELETE SET NULL,
  attestations TEXT,
  photo_authorization TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  sort_order INTEGER NOT NULL DEFAULT 0,
  excluded_appel INTEGER NOT NULL DEFAULT 0,
  departure_date TEXT,
  appel_ref INTEGER,
  onde_seen_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_students_class ON students(class_id);
CREATE INDEX IF NOT EXISTS idx_students_last_name ON students(last_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_students_status ON students(status);
CREATE UNIQUE INDEX IF NOT EXISTS idx_students_appel_ref ON students(appel_ref) WHERE appel_ref IS NOT NULL;

CREATE TABLE IF NOT EXISTS student_photos (
  student_id INTEGER PRIMARY KEY REFERENCES students(id) ON DELETE CASCADE,
  file_name TEXT NOT NULL,
  source_fingerprint TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  banner_file_name TEXT,
  thumbnail_file_name TEXT,
  banner_crop_version INTEGER
);

CREATE TABLE IF NOT EXISTS student_onde_fiche_details (
  student_id INTEGER PRIMARY KEY REFERENCES students(id) ON DELETE CASCADE,
  data_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS student_authorized_people (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  student_id INTEGER NOT NULL REFERENCES students(id) ON DELETE CASCADE,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  relationship TEXT NOT NULL,
  phone TEXT,
  pickup_authorized INTEGER NOT NULL DEFAULT 0 CHECK (pickup_authorized IN (0, 1)),
  emergency_contact INTEGER NOT NULL DEFAULT 0 CHECK (emergency_contact IN (0, 1)),
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  CHECK (pickup_authorized = 1 OR emergency_contact = 1),
  CHECK (emergency_contact = 0 OR length(trim(COALESCE(phone, ''))) > 0)
);

CREATE INDEX IF NOT EXISTS idx_student_authorized_people_student ON student_authorized_people(student_id, sort_order, id);

CREATE TRIGGER IF NOT EXISTS trg_student_authorized_people_cascade
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  DELETE FROM student_authorized_people WHERE student_id = OLD.id;
END;
