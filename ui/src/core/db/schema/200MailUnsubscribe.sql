-- Per-sender inventory of the grouped unsubscribe window, derived from the mails.

CREATE TABLE IF NOT EXISTS mail_unsubscribe_senders (
  sender_email TEXT PRIMARY KEY,
  from_name TEXT NOT NULL DEFAULT '',
  from_email TEXT NOT NULL,
  mail_count INTEGER NOT NULL DEFAULT 1,
  action TEXT NOT NULL,
  mail_json TEXT NOT NULL,
  body_link_json TEXT,
  last_received_at TEXT,
  unsubscribed_at TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS mail_unsubscribe_scan (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  parser_version INTEGER NOT NULL,
  scanned_since TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
