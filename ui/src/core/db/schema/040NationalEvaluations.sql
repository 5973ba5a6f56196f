-- National evaluation results, imported per class and period. Every row
-- belongs to one import; composite foreign keys keep references inside it.
-- The deposit table and its trigger are also re-run by the evaluation module.

CREATE TABLE IF NOT EXISTS national_eval_deposits (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL UNIQUE,
  revision INTEGER NOT NULL DEFAULT 1,
  import_id TEXT NOT NULL UNIQUE,
  school_year TEXT NOT NULL,
  level TEXT NOT NULL,
  period TEXT,
  imported_at TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  changes_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TRIGGER IF NOT EXISTS national_eval_deposits_erase_sources
AFTER DELETE ON national_eval_deposits
FOR EACH ROW
BEGIN
  DELETE FROM national_eval_imports
  WHERE id = OLD.import_id
     OR json_extract(metadata_json, '$.repairedFrom') = OLD.import_id;
END;

CREATE TABLE IF NOT EXISTS national_eval_imports (
  id TEXT PRIMARY KEY NOT NULL,
  school_year TEXT NOT NULL,
  level TEXT NOT NULL,
  period TEXT,
  source_name TEXT NOT NULL,
  source_fingerprint TEXT NOT NULL COLLATE NOCASE UNIQUE,
  format_key TEXT NOT NULL DEFAULT 'evaluations-reperes',
  format_version TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  imported_at TEXT NOT NULL DEFAULT (datetime('now')),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_national_eval_imports_campaign ON national_eval_imports(school_year, level, period, imported_at DESC);

CREATE TABLE IF NOT EXISTS national_eval_students (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  import_id TEXT NOT NULL REFERENCES national_eval_imports(id) ON DELETE CASCADE,
  source_ordinal INTEGER NOT NULL CHECK (source_ordinal > 0),
  source_class TEXT,
  source_display_name TEXT NOT NULL,
  source_last_name TEXT,
  source_first_name TEXT,
  student_id INTEGER REFERENCES students(id) ON DELETE SET NULL,
  match_status TEXT NOT NULL DEFAULT 'unmatched',
  match_metadata_json TEXT NOT NULL DEFAULT '{}',
  matched_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (id, import_id),
  UNIQUE (import_id, source_ordinal)
);

CREATE INDEX IF NOT EXISTS idx_national_eval_students_student ON national_eval_students(student_id, import_id);
CREATE INDEX IF NOT EXISTS idx_national_eval_students_match ON national_eval_students(import_id, match_status);
CREATE UNIQUE INDEX IF NOT EXISTS idx_national_eval_students_one_match ON national_eval_students(import_id, student_id) WHERE student_id IS NOT NULL;

CREATE TRIGGER IF NOT EXISTS trg_national_eval_students_updated_at
AFTER UPDATE ON national_eval_students
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE national_eval_students SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS national_eval_competencies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  import_id TEXT NOT NULL REFERENCES national_eval_imports(id) ON DELETE CASCADE,
  source_key TEXT NOT NULL,
  subject TEXT,
  domain TEXT,
  reference TEXT,
  label TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0 CHECK (sort_order >= 0),
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (id, import_id),
  UNIQUE (import_id, source_key)
);

CREATE TABLE IF NOT EXISTS national_eval_competency_sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  import_id TEXT NOT NULL REFERENCES national_eval_imports(id) ON DELETE CASCADE,
  competency_id INTEGER NOT NULL,
  family TEXT NOT NULL,
  sheet_name TEXT NOT NULL,
  column_index INTEGER NOT NULL CHECK (column_index > 0),
  source_reference TEXT,
  threshold_low REAL,
  threshold_high REAL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (id, import_id),
  UNIQUE (import_id, family, sheet_name, column_index),
  FOREIGN KEY (competency_id, import_id) REFERENCES national_eval_competencies(id, import_id) ON DELETE CASCADE,
  CHECK (threshold_low IS NULL OR threshold_high IS NULL OR threshold_low <= threshold_high)
);

CREATE INDEX IF NOT EXISTS idx_national_eval_competency_sources_competency ON national_eval_competency_sources(competency_id, import_id);

CREATE TABLE IF NOT EXISTS national_eval_results (
  import_id TEXT NOT NULL REFERENCES national_eval_imports(id) ON DELETE CASCADE,
  import_student_id INTEGER NOT NULL,
  competency_id INTEGER NOT NULL,
  score_obtained REAL,
  score_possible REAL,
  percentage REAL CHECK (percentage IS NULL OR (percentage >= 0 AND percentage <= 100)),
  group_code TEXT,
  is_absent INTEGER NOT NULL DEFAULT 0 CHECK (is_absent IN (0, 1)),
  source_values_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (import_id, import_student_id, competency_id),
  FOREIGN KEY (import_student_id, import_id) REFERENCES national_eval_students(id, import_id) ON DELETE CASCADE,
  FOREIGN KEY (competency_id, import_id) REFERENCES national_eval_competencies(id, import_id) ON DELETE CASCADE,
  CHECK (score_possible IS NULL OR score_possible > 0)
);

CREATE INDEX IF NOT EXISTS idx_national_eval_results_competency ON national_eval_results(import_id, competency_id, group_code);

CREATE TABLE IF NOT EXISTS national_eval_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  import_id TEXT NOT NULL REFERENCES national_eval_imports(id) ON DELETE CASCADE,
  competency_id INTEGER,
  source_key TEXT NOT NULL,
  sheet_name TEXT NOT NULL,
  column_index INTEGER NOT NULL CHECK (column_index > 0),
  booklet TEXT,
  page TEXT,
  exercise TEXT,
  reference TEXT,
  label TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0 CHECK (sort_order >= 0),
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (id, import_id),
  UNIQUE (import_id, source_key),
  UNIQUE (import_id, sheet_name, column_index),
  FOREIGN KEY (competency_id, import_id) REFERENCES national_eval_competencies(id, import_id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_national_eval_items_competency ON national_eval_items(competency_id, import_id);

CREATE TABLE IF NOT EXISTS national_eval_item_responses (
  import_id TEXT NOT NULL REFERENCES national_eval_imports(id) ON DELETE CASCADE,
  import_student_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  source_value TEXT,
  numeric_value REAL,
  is_absent INTEGER NOT NULL DEFAULT 0 CHECK (is_absent IN (0, 1)),
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (import_id, import_student_id, item_id),
  FOREIGN KEY (import_student_id, import_id) REFERENCES national_eval_students(id, import_id) ON DELETE CASCADE,
  FOREIGN KEY (item_id, import_id) REFERENCES national_eval_items(id, import_id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_national_eval_item_responses_item ON national_eval_item_responses(import_id, item_id);

-- Deletion cascades for connections where foreign keys are off.
CREATE TRIGGER IF NOT EXISTS trg_national_eval_imports_cascade
BEFORE DELETE ON national_eval_imports
FOR EACH ROW
BEGIN
  DELETE FROM national_eval_item_responses WHERE import_id = OLD.id;
  DELETE FROM national_eval_results WHERE import_id = OLD.id;
  DELETE FROM national_eval_items WHERE import_id = OLD.id;
  DELETE FROM national_eval_competency_sources WHERE import_id = OLD.id;
  DELETE FROM national_eval_competencies WHERE import_id = OLD.id;
  DELETE FROM national_eval_students WHERE import_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_national_eval_students_cascade
BEFORE DELETE ON national_eval_students
FOR EACH ROW
BEGIN
  DELETE FROM national_eval_item_responses WHERE import_id = OLD.import_id AND import_student_id = OLD.id;
  DELETE FROM national_eval_results WHERE import_id = OLD.import_id AND import_student_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_national_eval_competencies_cascade
BEFORE DELETE ON national_eval_competencies
FOR EACH ROW
BEGIN
  DELETE FROM national_eval_item_responses
  WHERE import_id = OLD.import_id
    AND item_id IN (SELECT id FROM national_eval_items WHERE import_id = OLD.import_id AND competency_id = OLD.id);
  DELETE FROM national_eval_items WHERE import_id = OLD.import_id AND competency_id = OLD.id;
  DELETE FROM national_eval_results WHERE import_id = OLD.import_id AND competency_id = OLD.id;
  DELETE FROM national_eval_competency_sources WHERE import_id = OLD.import_id AND competency_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_national_eval_items_cascade
BEFORE DELETE ON national_eval_items
FOR EACH ROW
BEGIN
  DELETE FROM national_eval_item_responses WHERE import_id = OLD.import_id AND item_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_students_detach_national_eval
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  UPDATE national_eval_students
  SET student_id = NULL, match_status = 'detached', updated_at = datetime('now')
  WHERE student_id = OLD.id;
END;
