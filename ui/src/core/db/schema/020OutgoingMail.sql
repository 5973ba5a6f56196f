-- Outgoing mail: the send queue, bounces, refused addresses and campaigns.

CREATE TABLE IF NOT EXISTS smtp_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  client_msg_id TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','sending','sent','error')),
  payload TEXT NOT NULL,
  send_at TEXT,
  provider_msg_id TEXT,
  error_message TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  processed_at TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_retry_at TEXT,
  claimed_at TEXT,
  error_kind TEXT,
  seen_at TEXT,
  attempt_token TEXT
);

CREATE INDEX IF NOT EXISTS idx_smtp_status_created ON smtp_outbox(status, created_at);
CREATE INDEX IF NOT EXISTS idx_smtp_send_at ON smtp_outbox(send_at);

CREATE TABLE IF NOT EXISTS send_bounces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  original_message_id TEXT,
  recipient TEXT NOT NULL,
  status_code TEXT,
  reason TEXT,
  is_permanent INTEGER NOT NULL DEFAULT 1,
  subject TEXT,
  total_recipients INTEGER,
  sent_mail_id INTEGER,
  bounce_mail_id INTEGER,
  campaign_send_id INTEGER,
  campaign_acknowledged INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (original_message_id, recipient)
);

CREATE INDEX IF NOT EXISTS idx_send_bounces_msgid ON send_bounces(original_message_id);

CREATE TABLE IF NOT EXISTS mail_address_failures (
  recipient TEXT PRIMARY KEY COLLATE NOCASE,
  status_code TEXT,
  reason TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS mail_campaigns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'running' CHECK (status IN ('running','done','cancelled')),
  total INTEGER NOT NULL DEFAULT 0,
  sent_count INTEGER,
  error_count INTEGER,
  finished_at TEXT,
  dismissed_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_mail_campaigns_status ON mail_campaigns(status);

CREATE TABLE IF NOT EXISTS mail_campaign_sends (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  campaign_id INTEGER NOT NULL REFERENCES mail_campaigns(id) ON DELETE CASCADE,
  client_msg_id TEXT NOT NULL UNIQUE,
  position INTEGER NOT NULL DEFAULT 0,
  label TEXT,
  recipients TEXT,
  ref TEXT,
  message_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_campaign_sends_campaign ON mail_campaign_sends(campaign_id);

CREATE TABLE IF NOT EXISTS mail_campaign_throttle (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  campaign_id INTEGER NOT NULL REFERENCES mail_campaigns(id) ON DELETE CASCADE,
  position INTEGER,
  error_kind TEXT,
  raw_error TEXT,
  occurred_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_campaign_throttle_campaign ON mail_campaign_throttle(campaign_id);
