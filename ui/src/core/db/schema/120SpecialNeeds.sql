-- Special-needs follow-up: one booklet per pupil and concern, its chained
-- steps, and the meeting-report proposals turned into steps. Enumerations are
-- checked by the interface, never by a CHECK.

CREATE TABLE IF NOT EXISTS ebep_livrets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  student_id INTEGER NOT NULL,
  type TEXT,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'ouvert',
  opened_at TEXT,
  closed_at TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (student_id) REFERENCES students(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_ebep_livrets_student ON ebep_livrets(student_id);
CREATE INDEX IF NOT EXISTS idx_ebep_livrets_updated_at ON ebep_livrets(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_ebep_livrets_updated_at
AFTER UPDATE ON ebep_livrets
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE ebep_livrets SET updated_at = datetime('now') WHERE id = NEW.id;
END;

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
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (livret_id) REFERENCES ebep_livrets(id) ON DELETE CASCADE,
  FOREIGN KEY (parent_step_id) REFERENCES ebep_steps(id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_ebep_steps_livret ON ebep_steps(livret_id);
CREATE INDEX IF NOT EXISTS idx_ebep_steps_echeance ON ebep_steps(date_echeance);
CREATE INDEX IF NOT EXISTS idx_ebep_steps_updated_at ON ebep_steps(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_ebep_steps_updated_at
AFTER UPDATE ON ebep_steps
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE ebep_steps SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS ebep_cr_proposals (
  meeting_step_id INTEGER NOT NULL REFERENCES ebep_steps(id) ON DELETE CASCADE,
  proposal_id TEXT NOT NULL,
  device_step_id INTEGER UNIQUE REFERENCES ebep_steps(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  owner TEXT NOT NULL,
  date_echeance TEXT,
  notes TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (meeting_step_id, proposal_id)
);

CREATE INDEX IF NOT EXISTS idx_ebep_cr_proposals_updated_at ON ebep_cr_proposals(updated_at DESC);

-- A proposal and the step made from it are written by the same statement.
CREATE TRIGGER IF NOT EXISTS trg_ebep_cr_proposals_create
AFTER INSERT ON ebep_cr_proposals
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'invalid_cr_proposal_meeting')
  WHERE NOT EXISTS (
    SELECT 1 FROM ebep_steps s JOIN ebep_livrets l ON l.id = s.livret_id
    WHERE s.id = NEW.meeting_step_id AND s.kind IN ('equipe_educative', 'ess') AND l.status <> 'clos'
  );
  INSERT INTO ebep_steps (livret_id, parent_step_id, kind, title, owner, date_echeance, notes, status)
  SELECT livret_id, id, NEW.kind, NEW.title, NEW.owner, NEW.date_echeance, NEW.notes, 'a_faire'
  FROM ebep_steps WHERE id = NEW.meeting_step_id;
  UPDATE ebep_cr_proposals SET device_step_id = last_insert_rowid()
  WHERE meeting_step_id = NEW.meeting_step_id AND proposal_id = NEW.proposal_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_ebep_cr_proposals_updated_at
AFTER UPDATE ON ebep_cr_proposals
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE ebep_cr_proposals SET updated_at = datetime('now')
  WHERE meeting_step_id = NEW.meeting_step_id AND proposal_id = NEW.proposal_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_ebep_steps_cr_proposals_delete
AFTER DELETE ON ebep_steps
FOR EACH ROW
BEGIN
  DELETE FROM ebep_cr_proposals WHERE meeting_step_id = OLD.id OR device_step_id = OLD.id;
END;

-- A follow-up step survives its task or event: it is detached.
CREATE TRIGGER IF NOT EXISTS trg_tasks_cascade_ebep_steps
BEFORE DELETE ON tasks
FOR EACH ROW
BEGIN
  UPDATE ebep_steps SET task_id = NULL WHERE task_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_events_cascade_ebep_steps
BEFORE DELETE ON events
FOR EACH ROW
BEGIN
  UPDATE ebep_steps SET event_id = NULL WHERE event_id = OLD.id;
END;
