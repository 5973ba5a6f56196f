-- One instance per document and host: the normalised data from which the file
-- can be generated again. The host is polymorphic; triggers keep it whole.

CREATE TABLE IF NOT EXISTS form_instances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  type TEXT NOT NULL,
  host_type TEXT NOT NULL,
  host_id INTEGER NOT NULL,
  data_json TEXT NOT NULL DEFAULT '{}',
  file_path TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (host_type, host_id, type)
);

CREATE INDEX IF NOT EXISTS idx_form_instances_type ON form_instances(type, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_form_instances_host ON form_instances(host_type, host_id);

CREATE TRIGGER IF NOT EXISTS trg_form_instances_updated_at
AFTER UPDATE ON form_instances
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE form_instances SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_form_instances_cascade_journal
BEFORE DELETE ON direction_journal
FOR EACH ROW
BEGIN
  DELETE FROM form_instances WHERE host_type = 'journal_entry' AND host_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_form_instances_cascade_ebep_step
BEFORE DELETE ON ebep_steps
FOR EACH ROW
BEGIN
  DELETE FROM form_instances WHERE host_type = 'ebep_step' AND host_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_form_instances_cascade_student
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  DELETE FROM form_instances WHERE host_type = 'student' AND host_id = OLD.id;
END;
