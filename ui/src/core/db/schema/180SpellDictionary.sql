-- The user's personal spell-check dictionary.

CREATE TABLE IF NOT EXISTS spell_dictionary (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  word TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (word)
);
