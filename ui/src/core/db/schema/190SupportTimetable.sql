-- Timetables of the support staff (AESH and ATSEM): the people, versions of
-- the timetable from a date, presences, notifications and assignments.
-- Cascades are done by triggers; foreign keys only state the intent.

CREATE TABLE IF NOT EXISTS accompagnants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  last_name TEXT NOT NULL,
  first_name TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'aesh',
  contract_minutes INTEGER,
  email TEXT,
  phone TEXT,
  arrival_date TEXT,
  departure_date TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_accompagnants_kind ON accompagnants(kind);
CREATE INDEX IF NOT EXISTS idx_accompagnants_updated_at ON accompagnants(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_accompagnants_updated_at
AFTER UPDATE ON accompagnants
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE accompagnants SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS edt_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  starts_on TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  note TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (starts_on)
);

CREATE INDEX IF NOT EXISTS idx_edt_versions_starts_on ON edt_versions(starts_on DESC);
CREATE INDEX IF NOT EXISTS idx_edt_versions_updated_at ON edt_versions(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_edt_versions_updated_at
AFTER UPDATE ON edt_versions
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE edt_versions SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS edt_presences (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version_id INTEGER NOT NULL REFERENCES edt_versions(id) ON DELETE CASCADE,
  subject_kind TEXT NOT NULL,
  subject_id INTEGER NOT NULL,
  weekday INTEGER NOT NULL,
  start_min INTEGER NOT NULL,
  end_min INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_edt_presences_version ON edt_presences(version_id, weekday);
CREATE INDEX IF NOT EXISTS idx_edt_presences_subject ON edt_presences(subject_kind, subject_id);

CREATE TABLE IF NOT EXISTS edt_notifications (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version_id INTEGER NOT NULL REFERENCES edt_versions(id) ON DELETE CASCADE,
  student_id INTEGER NOT NULL REFERENCES students(id) ON DELETE CASCADE,
  weekly_minutes INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'individuel',
  notified_on TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (version_id, student_id)
);

CREATE INDEX IF NOT EXISTS idx_edt_notifications_version ON edt_notifications(version_id);
CREATE INDEX IF NOT EXISTS idx_edt_notifications_updated_at ON edt_notifications(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_edt_notifications_updated_at
AFTER UPDATE ON edt_notifications
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE edt_notifications SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS edt_assignments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version_id INTEGER NOT NULL REFERENCES edt_versions(id) ON DELETE CASCADE,
  accompagnant_id INTEGER NOT NULL REFERENCES accompagnants(id) ON DELETE CASCADE,
  target_kind TEXT NOT NULL,
  student_id INTEGER,
  class_id INTEGER,
  weekday INTEGER NOT NULL,
  start_min INTEGER NOT NULL,
  end_min INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_edt_assignments_version ON edt_assignments(version_id, weekday);
CREATE INDEX IF NOT EXISTS idx_edt_assignments_who ON edt_assignments(accompagnant_id);
CREATE INDEX IF NOT EXISTS idx_edt_assignments_student ON edt_assignments(student_id);
CREATE INDEX IF NOT EXISTS idx_edt_assignments_class ON edt_assignments(class_id);

CREATE TRIGGER IF NOT EXISTS trg_edt_cascade_version
BEFORE DELETE ON edt_versions
FOR EACH ROW
BEGIN
  DELETE FROM edt_presences WHERE version_id = OLD.id;
  DELETE FROM edt_notifications WHERE version_id = OLD.id;
  DELETE FROM edt_assignments WHERE version_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_edt_cascade_accompagnant
BEFORE DELETE ON accompagnants
FOR EACH ROW
BEGIN
  DELETE FROM edt_presences WHERE subject_kind = 'accompagnant' AND subject_id = OLD.id;
  DELETE FROM edt_assignments WHERE accompagnant_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_edt_cascade_student
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  DELETE FROM edt_presences WHERE subject_kind = 'student' AND subject_id = OLD.id;
  DELETE FROM edt_notifications WHERE student_id = OLD.id;
  DELETE FROM edt_assignments WHERE target_kind = 'student' AND student_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_edt_cascade_class
BEFORE DELETE ON classes
FOR EACH ROW
BEGIN
  DELETE FROM edt_assignments WHERE target_kind = 'class' AND class_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_form_instances_cascade_accompagnant
BEFORE DELETE ON accompagnants
FOR EACH ROW
BEGIN
  DELETE FROM form_instances WHERE host_type = 'accompagnant' AND host_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_form_instances_cascade_class
BEFORE DELETE ON classes
FOR EACH ROW
BEGIN
  DELETE FROM form_instances WHERE host_type = 'class' AND host_id = OLD.id;
END;
