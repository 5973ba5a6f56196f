-- Mail store: folders, messages, their full-text index, attachments, filing
-- marks, sent certificates, the queue of server operations and the absences
-- announced by mail.

CREATE TABLE IF NOT EXISTS mailboxes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider TEXT NOT NULL,
  account_email TEXT NOT NULL,
  mailbox_path TEXT NOT NULL,
  display_name TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (provider, account_email, mailbox_path)
);

CREATE TABLE IF NOT EXISTS mails (
  internal_id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider TEXT NOT NULL,
  origin_account_email TEXT,
  origin_mailbox TEXT NOT NULL,
  origin_uid TEXT NOT NULL,
  origin_uidvalidity INTEGER,
  origin_message_id TEXT,
  identity_key TEXT NOT NULL,
  folder TEXT NOT NULL DEFAULT 'INBOX',
  state TEXT NOT NULL DEFAULT 'todo' CHECK (state IN ('todo','doing','done','prioritaire','none')),
  is_unread INTEGER NOT NULL DEFAULT 1,
  flagged INTEGER NOT NULL DEFAULT 0,
  from_name TEXT,
  from_email TEXT,
  to_json TEXT NOT NULL,
  cc_json TEXT,
  subject TEXT,
  received_at TEXT NOT NULL,
  body_text TEXT,
  body_html TEXT,
  headers_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  deadline TEXT,
  trash_prev_folder TEXT DEFAULT NULL,
  UNIQUE (provider, origin_account_email, origin_mailbox, identity_key)
);

CREATE INDEX IF NOT EXISTS idx_folder_date ON mails(folder, received_at);
CREATE INDEX IF NOT EXISTS idx_unread ON mails(is_unread);
CREATE INDEX IF NOT EXISTS idx_from ON mails(from_email);
CREATE INDEX IF NOT EXISTS idx_mails_notification_msgid ON mails(trim(origin_message_id));
CREATE INDEX IF NOT EXISTS idx_origin_anchor ON mails(origin_account_email, origin_mailbox, origin_uidvalidity, origin_uid);
CREATE INDEX IF NOT EXISTS idx_mails_identity ON mails(origin_account_email, origin_mailbox, identity_key);
CREATE INDEX IF NOT EXISTS idx_mails_origin_mailbox ON mails(origin_mailbox);
CREATE INDEX IF NOT EXISTS idx_mails_anchored_counts ON mails(origin_account_email, origin_mailbox) WHERE folder = origin_mailbox;
CREATE INDEX IF NOT EXISTS idx_mails_state ON mails(state);
CREATE INDEX IF NOT EXISTS idx_mails_deadline ON mails(deadline);
CREATE INDEX IF NOT EXISTS idx_mails_received_at ON mails(received_at DESC);
-- The sender pattern is the one the one-time-code scan filters on, so that the
-- planner can use this index for it.
CREATE INDEX IF NOT EXISTS idx_mails_otp_candidates ON mails(received_at DESC)
  WHERE lower(from_email) LIKE 'suivi-otp@ac-%'
    AND (subject LIKE '%On-Demand%Tokencode%' OR subject LIKE '%tokencode%');
CREATE INDEX IF NOT EXISTS idx_mails_body_pending ON mails(provider, received_at DESC, internal_id DESC)
  WHERE origin_mailbox <> '__QUARANTINE__' AND body_text IS NULL AND body_html IS NULL;
CREATE INDEX IF NOT EXISTS idx_mails_folder_unread ON mails(folder, is_unread);
CREATE INDEX IF NOT EXISTS idx_mails_folder_state ON mails(folder, state);
CREATE INDEX IF NOT EXISTS idx_mails_updated_at ON mails(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_mails_updated_at
AFTER UPDATE ON mails
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE mails SET updated_at = datetime('now') WHERE internal_id = NEW.internal_id;
END;

-- Full-text index over subject and plain-text body; external content, so the
-- index stores no copy of the text. The repair at start-up derives its DDL from
-- these four statements.
CREATE VIRTUAL TABLE IF NOT EXISTS mails_fts USING fts5(
  subject,
  body_text,
  content = 'mails',
  content_rowid = 'internal_id',
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TRIGGER IF NOT EXISTS mails_ai AFTER INSERT ON mails BEGIN
  INSERT INTO mails_fts(rowid, subject, body_text) VALUES (new.internal_id, new.subject, new.body_text);
END;

CREATE TRIGGER IF NOT EXISTS mails_ad AFTER DELETE ON mails BEGIN
  INSERT INTO mails_fts(mails_fts, rowid, subject, body_text) VALUES ('delete', old.internal_id, old.subject, old.body_text);
END;

CREATE TRIGGER IF NOT EXISTS mails_au AFTER UPDATE ON mails
WHEN NEW.subject IS NOT OLD.subject OR NEW.body_text IS NOT OLD.body_text
BEGIN
  INSERT INTO mails_fts(mails_fts, rowid, subject, body_text) VALUES ('delete', old.internal_id, old.subject, old.body_text);
  INSERT INTO mails_fts(rowid, subject, body_text) VALUES (new.internal_id, new.subject, new.body_text);
END;

CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mail_id INTEGER NOT NULL REFERENCES mails(internal_id) ON DELETE CASCADE,
  filename TEXT,
  content_type TEXT,
  content_id TEXT,
  is_inline INTEGER NOT NULL DEFAULT 0,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  storage_driver TEXT NOT NULL DEFAULT 'local',
  storage_path TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_attach_mail ON attachments(mail_id);
CREATE INDEX IF NOT EXISTS idx_attach_content_id ON attachments(content_id);
CREATE INDEX IF NOT EXISTS idx_attach_mail_inline ON attachments(mail_id, is_inline);

CREATE TABLE IF NOT EXISTS attachment_filings (
  mail_id INTEGER NOT NULL REFERENCES mails(internal_id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  document_path TEXT NOT NULL,
  filed_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (mail_id, filename, size_bytes)
);

CREATE TABLE IF NOT EXISTS mail_certificats_sent (
  message_id TEXT PRIMARY KEY,
  sent_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS imap_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mail_internal_id INTEGER NOT NULL,
  action TEXT NOT NULL,
  payload TEXT,
  status TEXT DEFAULT 'pending' CHECK (status IN ('pending','done','error')),
  error_message TEXT,
  created_at TEXT DEFAULT (datetime('now')),
  processed_at TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_imap_status ON imap_outbox(status);
CREATE INDEX IF NOT EXISTS idx_imap_mail ON imap_outbox(mail_internal_id);
CREATE INDEX IF NOT EXISTS idx_imap_status_action ON imap_outbox(status, action);

-- Absences outlive the mail they came from: mail-store maintenance (expunge
-- pruning, vanished mail, UIDVALIDITY purges) deletes mail rows, and the
-- register must not lose its records with them. The link is cleared instead.
CREATE TABLE IF NOT EXISTS mail_absences (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mail_id INTEGER REFERENCES mails(internal_id) ON DELETE SET NULL,
  student_name TEXT,
  class_name TEXT,
  reason TEXT,
  start_date TEXT,
  end_date TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  pointage INTEGER NOT NULL DEFAULT 0,
  student_id INTEGER REFERENCES students(id) ON DELETE SET NULL,
  class_id INTEGER REFERENCES classes(id) ON DELETE SET NULL,
  slots_json TEXT,
  prevenu INTEGER
);

CREATE INDEX IF NOT EXISTS idx_absence_start ON mail_absences(start_date);
CREATE INDEX IF NOT EXISTS idx_absence_end ON mail_absences(end_date);
CREATE INDEX IF NOT EXISTS idx_absence_class ON mail_absences(class_name);
CREATE INDEX IF NOT EXISTS idx_absence_pointage ON mail_absences(pointage);
CREATE INDEX IF NOT EXISTS idx_absence_student ON mail_absences(student_name);
CREATE INDEX IF NOT EXISTS idx_absence_student_id ON mail_absences(student_id);
CREATE INDEX IF NOT EXISTS idx_absence_class_id ON mail_absences(class_id);
CREATE INDEX IF NOT EXISTS idx_absence_updated_at ON mail_absences(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_absences_updated_at
AFTER UPDATE ON mail_absences
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE mail_absences SET updated_at = datetime('now') WHERE id = NEW.id;
END;

-- Closing a phantom message deletes it and its pending server operations in
-- one statement.
CREATE TRIGGER IF NOT EXISTS trg_mails_cascade_imap_outbox
AFTER DELETE ON mails
FOR EACH ROW
BEGIN
  DELETE FROM imap_outbox WHERE mail_internal_id = OLD.internal_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_mails_cascade_attachments
BEFORE DELETE ON mails
FOR EACH ROW
BEGIN
  DELETE FROM attachments WHERE mail_id = OLD.internal_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_mails_cascade_absences
BEFORE DELETE ON mails
FOR EACH ROW
BEGIN
  UPDATE mail_absences SET mail_id = NULL WHERE mail_id = OLD.internal_id;
END;
