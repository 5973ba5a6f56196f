-- The documents catalogue: only what the user added to files found on disk
-- (pins, tags, links, dismissed suggestions), joined to them by path; and the
-- document history of special-needs measures.

CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  pinned INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_documents_updated_at ON documents(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_documents_updated_at
AFTER UPDATE ON documents
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE documents SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS ebep_document_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  step_id INTEGER NOT NULL REFERENCES ebep_steps(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (TRIM(role) <> ''),
  cycle_key TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL CHECK (source IN ('generated', 'imported')),
  version INTEGER NOT NULL CHECK (version > 0),
  is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
  replaced_at TEXT,
  replaced_by_id INTEGER REFERENCES ebep_document_versions(id) ON DELETE SET NULL,
  document_id INTEGER REFERENCES documents(id) ON DELETE SET NULL,
  path_snapshot TEXT NOT NULL CHECK (TRIM(path_snapshot) <> ''),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (step_id, role, cycle_key, version)
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_ebep_document_versions_active ON ebep_document_versions(step_id, role, cycle_key) WHERE is_active = 1;
CREATE INDEX IF NOT EXISTS idx_ebep_document_versions_step ON ebep_document_versions(step_id, role, cycle_key, version DESC);
CREATE INDEX IF NOT EXISTS idx_ebep_document_versions_document ON ebep_document_versions(document_id);
CREATE INDEX IF NOT EXISTS idx_ebep_document_versions_replaced_by ON ebep_document_versions(replaced_by_id);
CREATE INDEX IF NOT EXISTS idx_ebep_document_versions_updated_at ON ebep_document_versions(updated_at DESC);

-- Runs before the insert so the partial unique index is free within the same
-- statement; a failed insert undoes the deactivation with it.
CREATE TRIGGER IF NOT EXISTS trg_ebep_document_versions_deactivate
BEFORE INSERT ON ebep_document_versions
FOR EACH ROW WHEN NEW.is_active = 1
BEGIN
  UPDATE ebep_document_versions
  SET is_active = 0,
      replaced_at = COALESCE(NEW.created_at, datetime('now')),
      updated_at = COALESCE(NEW.created_at, datetime('now'))
  WHERE step_id = NEW.step_id AND role = NEW.role AND cycle_key = NEW.cycle_key AND is_active = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_ebep_document_versions_link_previous
AFTER INSERT ON ebep_document_versions
FOR EACH ROW WHEN NEW.is_active = 1
BEGIN
  UPDATE ebep_document_versions
  SET replaced_by_id = NEW.id, updated_at = datetime('now')
  WHERE step_id = NEW.step_id AND role = NEW.role AND cycle_key = NEW.cycle_key
    AND version = NEW.version - 1 AND is_active = 0 AND replaced_by_id IS NULL;
END;

CREATE TRIGGER IF NOT EXISTS trg_ebep_document_versions_cascade_step
BEFORE DELETE ON ebep_steps
FOR EACH ROW
BEGIN
  DELETE FROM ebep_document_versions WHERE step_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_ebep_document_versions_detach_document
BEFORE DELETE ON documents
FOR EACH ROW
BEGIN
  UPDATE ebep_document_versions SET document_id = NULL WHERE document_id = OLD.id;
END;

CREATE TABLE IF NOT EXISTS doc_tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '#7B5BF0',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (name COLLATE NOCASE)
);

CREATE INDEX IF NOT EXISTS idx_doc_tags_updated_at ON doc_tags(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_doc_tags_updated_at
AFTER UPDATE ON doc_tags
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE doc_tags SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS doc_tag_links (
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES doc_tags(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (document_id, tag_id)
);

CREATE INDEX IF NOT EXISTS idx_doc_tag_links_tag ON doc_tag_links(tag_id);

CREATE TABLE IF NOT EXISTS doc_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  target_type TEXT NOT NULL,
  target_id INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (document_id, target_type, target_id)
);

CREATE INDEX IF NOT EXISTS idx_doc_links_target ON doc_links(target_type, target_id);
CREATE INDEX IF NOT EXISTS idx_doc_links_doc ON doc_links(document_id);

-- A measure's document enters only through its version, linked to the step
-- and to the pupil in the same statement.
CREATE TRIGGER IF NOT EXISTS trg_ebep_document_versions_links
AFTER INSERT ON ebep_document_versions
FOR EACH ROW WHEN NEW.document_id IS NOT NULL
BEGIN
  INSERT OR IGNORE INTO doc_links (document_id, target_type, target_id) VALUES (NEW.document_id, 'ebep_step', NEW.step_id);
  INSERT OR IGNORE INTO doc_links (document_id, target_type, target_id)
  SELECT NEW.document_id, 'student', l.student_id
  FROM ebep_steps s JOIN ebep_livrets l ON l.id = s.livret_id
  WHERE s.id = NEW.step_id;
  SELECT RAISE(ABORT, 'ebep_document_step_link_failed')
  WHERE NOT EXISTS (
    SELECT 1 FROM doc_links WHERE document_id = NEW.document_id AND target_type = 'ebep_step' AND target_id = NEW.step_id
  );
  SELECT RAISE(ABORT, 'ebep_document_student_link_failed')
  WHERE NOT EXISTS (
    SELECT 1 FROM doc_links dl
    JOIN ebep_steps s ON s.id = NEW.step_id
    JOIN ebep_livrets l ON l.id = s.livret_id
    WHERE dl.document_id = NEW.document_id AND dl.target_type = 'student' AND dl.target_id = l.student_id
  );
END;

CREATE TABLE IF NOT EXISTS doc_tag_targets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tag_id INTEGER NOT NULL REFERENCES doc_tags(id) ON DELETE CASCADE,
  target_type TEXT NOT NULL,
  target_id INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (tag_id, target_type, target_id)
);

CREATE INDEX IF NOT EXISTS idx_doc_tag_targets ON doc_tag_targets(target_type, target_id);

CREATE TABLE IF NOT EXISTS doc_link_dismissed (
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  student_id INTEGER NOT NULL,
  dismissed_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (document_id, student_id)
);

CREATE INDEX IF NOT EXISTS idx_doc_link_dismissed_doc ON doc_link_dismissed(document_id);

-- Polymorphic targets carry no foreign key: these cascades remove the links
-- of a deleted target.
CREATE TRIGGER IF NOT EXISTS trg_documents_cascade_doc_links
BEFORE DELETE ON documents
FOR EACH ROW
BEGIN
  DELETE FROM doc_links WHERE document_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_ebep_steps_cascade_doc_links
BEFORE DELETE ON ebep_steps
FOR EACH ROW
BEGIN
  DELETE FROM doc_links WHERE target_type = 'ebep_step' AND target_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_students_cascade_doc_links
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  DELETE FROM doc_links WHERE target_type = 'student' AND target_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_tasks_cascade_doc_links
BEFORE DELETE ON tasks
FOR EACH ROW
BEGIN
  DELETE FROM doc_links WHERE target_type = 'task' AND target_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_contacts_cascade_doc_links
BEFORE DELETE ON contacts
FOR EACH ROW
BEGIN
  DELETE FROM doc_links WHERE target_type = 'contact' AND target_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_tasks_cascade_doc_tag_targets
BEFORE DELETE ON tasks
FOR EACH ROW
BEGIN
  DELETE FROM doc_tag_targets WHERE target_type = 'task' AND target_id = OLD.id;
END;
