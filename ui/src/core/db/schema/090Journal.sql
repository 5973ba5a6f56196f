-- The director's journal: dated entries with links to pupils, tasks, events,
-- mails, contacts and dossiers, the decisions of meeting reports and the
-- full-text index. Entries are written through receipts (the journal
-- writer's list, with the revisions and receipt triggers).

CREATE TABLE IF NOT EXISTS direction_journal (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_date TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  category TEXT,
  tags_json TEXT,
  source_text TEXT,
  kind TEXT NOT NULL DEFAULT 'note',
  template_key TEXT,
  entry_time TEXT,
  search_text TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_journal_date ON direction_journal(entry_date);
CREATE INDEX IF NOT EXISTS idx_journal_updated_at ON direction_journal(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_journal_kind ON direction_journal(kind);
CREATE INDEX IF NOT EXISTS idx_journal_date_time ON direction_journal(entry_date, entry_time);

CREATE TRIGGER IF NOT EXISTS trg_journal_updated_at
AFTER UPDATE ON direction_journal
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE direction_journal SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS journal_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER NOT NULL REFERENCES direction_journal(id) ON DELETE CASCADE,
  target_type TEXT NOT NULL,
  target_id INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (entry_id, target_type, target_id)
);

CREATE INDEX IF NOT EXISTS idx_journal_links_target ON journal_links(target_type, target_id);
CREATE INDEX IF NOT EXISTS idx_journal_links_entry ON journal_links(entry_id);

CREATE TABLE IF NOT EXISTS journal_write_receipts (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT,
  entry_id INTEGER,
  result_revision TEXT,
  result_outcome TEXT
);

CREATE TABLE IF NOT EXISTS journal_decisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER NOT NULL REFERENCES direction_journal(id) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0,
  text TEXT,
  owner TEXT,
  deadline TEXT,
  task_id INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_journal_decisions_entry ON journal_decisions(entry_id, position);
CREATE INDEX IF NOT EXISTS idx_journal_decisions_updated_at ON journal_decisions(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_journal_decisions_updated_at
AFTER UPDATE ON journal_decisions
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE journal_decisions SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE VIRTUAL TABLE IF NOT EXISTS journal_fts USING fts5(
  title, summary, search_text,
  content='direction_journal', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);

CREATE TRIGGER IF NOT EXISTS journal_ai AFTER INSERT ON direction_journal BEGIN
  INSERT INTO journal_fts(rowid, title, summary, search_text) VALUES (NEW.id, NEW.title, NEW.summary, NEW.search_text);
END;

CREATE TRIGGER IF NOT EXISTS journal_ad AFTER DELETE ON direction_journal BEGIN
  INSERT INTO journal_fts(journal_fts, rowid, title, summary, search_text) VALUES ('delete', OLD.id, OLD.title, OLD.summary, OLD.search_text);
END;

CREATE TRIGGER IF NOT EXISTS journal_au AFTER UPDATE ON direction_journal
WHEN OLD.title IS NOT NEW.title OR OLD.summary IS NOT NEW.summary OR OLD.search_text IS NOT NEW.search_text
BEGIN
  INSERT INTO journal_fts(journal_fts, rowid, title, summary, search_text) VALUES ('delete', OLD.id, OLD.title, OLD.summary, OLD.search_text);
  INSERT INTO journal_fts(rowid, title, summary, search_text) VALUES (NEW.id, NEW.title, NEW.summary, NEW.search_text);
END;

-- Cascades beside the foreign keys: an entry outlives its targets, only the
-- links go.
CREATE TRIGGER IF NOT EXISTS trg_journal_cascade_links
BEFORE DELETE ON direction_journal
FOR EACH ROW
BEGIN
  DELETE FROM journal_links WHERE entry_id = OLD.id;
  DELETE FROM journal_decisions WHERE entry_id = OLD.id;
  DELETE FROM doc_links WHERE target_type = 'journal' AND target_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_journal_cascade_doc_tag_targets
BEFORE DELETE ON direction_journal
FOR EACH ROW
BEGIN
  DELETE FROM doc_tag_targets WHERE target_type = 'journal' AND target_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_students_cascade_journal_links
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  DELETE FROM journal_links WHERE target_type = 'student' AND target_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_mails_cascade_journal_links
BEFORE DELETE ON mails
FOR EACH ROW
BEGIN
  DELETE FROM journal_links WHERE target_type = 'mail' AND target_id = OLD.internal_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_contacts_cascade_journal_links
BEFORE DELETE ON contacts
FOR EACH ROW
BEGIN
  DELETE FROM journal_links WHERE target_type = 'contact' AND target_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_tasks_cascade_journal_links
BEFORE DELETE ON tasks
FOR EACH ROW
BEGIN
  DELETE FROM journal_links WHERE target_type = 'task' AND target_id = OLD.id;
  UPDATE journal_decisions SET task_id = NULL WHERE task_id = OLD.id;
END;
