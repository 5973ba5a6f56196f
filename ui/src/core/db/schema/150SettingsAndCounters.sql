-- One-time codes read from mail, local usage counters, time saved, settings.

CREATE TABLE IF NOT EXISTS oda_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  token TEXT NOT NULL,
  received_at TEXT,
  mail_id INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_oda_tokens_created ON oda_tokens(created_at DESC);

-- The usage report creates this table itself with the same definition.
CREATE TABLE IF NOT EXISTS usage_counters (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS time_saved_actions (
  receipt TEXT PRIMARY KEY,
  action TEXT NOT NULL,
  occurred_at INTEGER NOT NULL,
  seconds INTEGER NOT NULL CHECK (seconds > 0)
);

-- Every writer sets updated_at itself (no trigger on this table).
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
