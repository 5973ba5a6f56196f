-- Yearly mass archive moves and the per-mail snapshot needed to move mails back.

CREATE TABLE IF NOT EXISTS archive_campaign (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL DEFAULT 'archive',
  current_label TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'planning' CHECK (status IN ('planning','running','done','error','rolling_back','rolled_back')),
  total_mails INTEGER NOT NULL DEFAULT 0,
  moved_mails INTEGER NOT NULL DEFAULT 0,
  error_message TEXT,
  confirmed_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_archive_campaign_status ON archive_campaign(status);
CREATE INDEX IF NOT EXISTS idx_archive_campaign_updated_at ON archive_campaign(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_archive_campaign_updated_at
AFTER UPDATE ON archive_campaign
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE archive_campaign SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS archive_snapshot (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  campaign_id INTEGER NOT NULL REFERENCES archive_campaign(id) ON DELETE CASCADE,
  mail_internal_id INTEGER,
  from_folder TEXT NOT NULL,
  from_uid TEXT,
  from_uidvalidity INTEGER,
  to_folder TEXT NOT NULL,
  to_uid TEXT,
  to_uidvalidity INTEGER,
  origin_message_id TEXT,
  bucket TEXT NOT NULL,
  superseded_by TEXT,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','moved','error','reverted')),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_archive_snap_campaign ON archive_snapshot(campaign_id, status);
CREATE INDEX IF NOT EXISTS idx_archive_snap_to ON archive_snapshot(to_folder);

-- Confirming a finished campaign purges its snapshots in the same statement,
-- unless a row that is not superseded is still unfinished.
CREATE TRIGGER IF NOT EXISTS trg_archive_campaign_confirm_snapshots
AFTER UPDATE OF confirmed_at ON archive_campaign
FOR EACH ROW
WHEN OLD.confirmed_at IS NULL AND NEW.confirmed_at IS NOT NULL AND NEW.status IN ('done','rolled_back')
BEGIN
  DELETE FROM archive_snapshot
  WHERE campaign_id = NEW.id
    AND NOT EXISTS (
      SELECT 1 FROM archive_snapshot s
      WHERE s.campaign_id = NEW.id
        AND s.superseded_by IS NULL
        AND (s.status IN ('pending','error') OR (NEW.status = 'rolled_back' AND s.status = 'moved'))
    );
END;
