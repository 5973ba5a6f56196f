-- Roll call: the last import per class reference, date and period, the
-- immutable receipts of roll-call deliveries with their projections, and the
-- dormitories of the nap-time roll call.

CREATE TABLE IF NOT EXISTS appel_mobile_imports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  class_ref TEXT NOT NULL,
  class_id INTEGER,
  date TEXT NOT NULL,
  period TEXT NOT NULL,
  submitted_at TEXT,
  absent_json TEXT,
  absence_ids_json TEXT,
  unknown_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (class_ref, date, period)
);

CREATE INDEX IF NOT EXISTS idx_appel_imports_slot ON appel_mobile_imports(class_id, date, period);
CREATE INDEX IF NOT EXISTS idx_appel_imports_updated_at ON appel_mobile_imports(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_appel_imports_updated_at
AFTER UPDATE ON appel_mobile_imports
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE appel_mobile_imports SET updated_at = datetime('now') WHERE id = NEW.id;
END;

-- BEGIN APPEL RECEIPTS
CREATE TABLE IF NOT EXISTS appel_mobile_receipts (
  receipt_seq INTEGER PRIMARY KEY,
  space_id TEXT NOT NULL,
  school_hash TEXT NOT NULL,
  wire TEXT NOT NULL,
  kind TEXT NOT NULL,
  id INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  series TEXT NOT NULL,
  source_json TEXT NOT NULL,
  receipt_json TEXT NOT NULL,
  legacy_attested INTEGER NOT NULL,
  superseded_by INTEGER REFERENCES appel_mobile_receipts(receipt_seq),
  UNIQUE (space_id, school_hash, wire, kind, id, revision)
);

CREATE INDEX IF NOT EXISTS appel_mobile_receipts_series ON appel_mobile_receipts(space_id, school_hash, wire, kind, series, revision);

CREATE TABLE IF NOT EXISTS appel_mobile_receipt_projections (
  receipt_seq INTEGER NOT NULL REFERENCES appel_mobile_receipts(receipt_seq),
  target TEXT NOT NULL,
  postimage TEXT NOT NULL,
  PRIMARY KEY (receipt_seq, target)
);

CREATE INDEX IF NOT EXISTS appel_mobile_receipt_projections_target ON appel_mobile_receipt_projections(target, receipt_seq);

CREATE TRIGGER IF NOT EXISTS appel_receipts_no_update
BEFORE UPDATE ON appel_mobile_receipts
BEGIN
  SELECT RAISE(ABORT, 'appel_receipt_immutable');
END;

CREATE TRIGGER IF NOT EXISTS appel_receipts_no_delete
BEFORE DELETE ON appel_mobile_receipts
BEGIN
  SELECT RAISE(ABORT, 'appel_receipt_immutable');
END;

CREATE TRIGGER IF NOT EXISTS appel_receipts_no_replace
BEFORE INSERT ON appel_mobile_receipts
WHEN EXISTS (SELECT 1 FROM appel_mobile_receipts WHERE receipt_seq = NEW.receipt_seq)
  OR EXISTS (
    SELECT 1 FROM appel_mobile_receipts
    WHERE space_id = NEW.space_id AND school_hash = NEW.school_hash AND wire = NEW.wire
      AND kind = NEW.kind AND id = NEW.id AND revision = NEW.revision
  )
BEGIN
  SELECT RAISE(ABORT, 'appel_receipt_immutable');
END;

CREATE TRIGGER IF NOT EXISTS appel_projections_no_update
BEFORE UPDATE ON appel_mobile_receipt_projections
BEGIN
  SELECT RAISE(ABORT, 'appel_receipt_immutable');
END;

CREATE TRIGGER IF NOT EXISTS appel_projections_no_delete
BEFORE DELETE ON appel_mobile_receipt_projections
BEGIN
  SELECT RAISE(ABORT, 'appel_receipt_immutable');
END;

CREATE TRIGGER IF NOT EXISTS appel_projections_no_replace
BEFORE INSERT ON appel_mobile_receipt_projections
WHEN EXISTS (
  SELECT 1 FROM appel_mobile_receipt_projections WHERE receipt_seq = NEW.receipt_seq AND target = NEW.target
)
BEGIN
  SELECT RAISE(ABORT, 'appel_receipt_immutable');
END;
-- END APPEL RECEIPTS

CREATE TABLE IF NOT EXISTS dortoirs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  appel_pin TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_dortoirs_updated_at ON dortoirs(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_dortoirs_updated_at
AFTER UPDATE ON dortoirs
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE dortoirs SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS dortoir_students (
  dortoir_id INTEGER NOT NULL REFERENCES dortoirs(id) ON DELETE CASCADE,
  student_id INTEGER NOT NULL REFERENCES students(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (dortoir_id, student_id)
);

CREATE INDEX IF NOT EXISTS idx_dortoir_students_student ON dortoir_students(student_id);

CREATE TRIGGER IF NOT EXISTS trg_dortoirs_cascade_students
BEFORE DELETE ON dortoirs
FOR EACH ROW
BEGIN
  DELETE FROM dortoir_students WHERE dortoir_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_students_cascade_dortoir_students
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  DELETE FROM dortoir_students WHERE student_id = OLD.id;
END;
