-- The director's to-do system: bundles of tasks and the workflow dossiers
-- written in the application. The quick-task bundle is seeded by ensureSchema.

CREATE TABLE IF NOT EXISTS bundles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  icon TEXT,
  color TEXT,
  category TEXT,
  scope TEXT NOT NULL DEFAULT 'all',
  period_start INTEGER,
  period_end INTEGER,
  period_peak INTEGER,
  description TEXT,
  source TEXT NOT NULL DEFAULT 'custom' CHECK (source IN ('library','custom','imported')),
  library_key TEXT,
  is_quick INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  archived_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_bundles_archived ON bundles(archived_at);
CREATE INDEX IF NOT EXISTS idx_bundles_source ON bundles(source);
CREATE INDEX IF NOT EXISTS idx_bundles_library_key ON bundles(library_key);

CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'todo' CHECK (status IN ('todo','doing','done')),
  deadline TEXT,
  estimate_minutes INTEGER,
  actions_json TEXT,
  linked_mail_id INTEGER REFERENCES mails(internal_id) ON DELETE SET NULL,
  source_text TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  priority TEXT NOT NULL DEFAULT 'normal',
  category TEXT,
  notes TEXT,
  guide TEXT,
  completed_at TEXT,
  archived_at TEXT,
  abandoned_at TEXT,
  bundle_id INTEGER REFERENCES bundles(id) ON DELETE SET NULL,
  library_step_id TEXT,
  attachment_path TEXT,
  rel_month INTEGER,
  timing TEXT,
  start_date TEXT,
  drives_steps TEXT,
  date_rule TEXT
);

CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_deadline ON tasks(deadline);
CREATE INDEX IF NOT EXISTS idx_tasks_mail ON tasks(linked_mail_id);
CREATE INDEX IF NOT EXISTS idx_tasks_priority ON tasks(priority);
CREATE INDEX IF NOT EXISTS idx_tasks_category ON tasks(category);
CREATE INDEX IF NOT EXISTS idx_tasks_archived ON tasks(archived_at);
CREATE INDEX IF NOT EXISTS idx_tasks_completed ON tasks(completed_at);
CREATE INDEX IF NOT EXISTS idx_tasks_abandoned ON tasks(abandoned_at);
CREATE INDEX IF NOT EXISTS idx_tasks_bundle ON tasks(bundle_id);
CREATE INDEX IF NOT EXISTS idx_tasks_rel_month ON tasks(rel_month);
CREATE INDEX IF NOT EXISTS idx_tasks_start_date ON tasks(start_date);
CREATE INDEX IF NOT EXISTS idx_tasks_updated_at ON tasks(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_tasks_updated_at
AFTER UPDATE ON tasks
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE tasks SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS parcours_dossiers (
  id TEXT PRIMARY KEY NOT NULL,
  dossier_json TEXT NOT NULL,
  author_type TEXT NOT NULL DEFAULT 'community' CHECK (author_type IN ('official','community')),
  author_name TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 1,
  min_app_version TEXT NOT NULL DEFAULT '',
  visibility TEXT NOT NULL DEFAULT 'prive' CHECK (visibility IN ('prive')),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_parcours_dossiers_updated ON parcours_dossiers(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_parcours_dossiers_updated_at
AFTER UPDATE ON parcours_dossiers
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE parcours_dossiers SET updated_at = datetime('now') WHERE id = NEW.id;
END;
