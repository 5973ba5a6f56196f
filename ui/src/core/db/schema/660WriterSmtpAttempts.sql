-- Chained receipts of the managed send, one per attempt. The managed send
-- creates the same table and index itself when they are missing.
CREATE TABLE IF NOT EXISTS smtp_attempt_receipts (
  token TEXT PRIMARY KEY NOT NULL,
  outbox_id INTEGER NOT NULL,
  client_msg_id TEXT NOT NULL,
  school_id TEXT NOT NULL,
  account TEXT NOT NULL,
  request_hash TEXT NOT NULL,
  message_id TEXT NOT NULL,
  school_account INTEGER NOT NULL,
  sent_scope_json TEXT,
  archive_folder TEXT,
  sent_payload TEXT NOT NULL,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  smtp_outcome TEXT NOT NULL CHECK (smtp_outcome IN ('unknown','accepted','rejected','not_attempted')),
  failure_kind TEXT,
  archive_outcome TEXT CHECK (archive_outcome IN ('not_attempted','unknown','accepted','rejected')),
  archive_target TEXT,
  archive_mime BLOB,
  proof_hash TEXT NOT NULL,
  CHECK (archive_outcome IS NULL OR smtp_outcome='accepted'),
  CHECK (archive_mime IS NULL OR smtp_outcome='accepted')
);
CREATE INDEX IF NOT EXISTS idx_smtp_attempt_intent ON smtp_attempt_receipts(outbox_id, client_msg_id, smtp_outcome);
