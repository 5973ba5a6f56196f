-- The task writer's list: task revisions (a deleted task keeps its row with a
-- fresh revision) and receipts. The native writer checks the texts of the
-- three triggers, normalised, against its own.
CREATE TABLE IF NOT EXISTS task_write_revisions (
  task_id INTEGER PRIMARY KEY,
  revision TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS task_write_receipts (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  context_json TEXT NOT NULL,
  result_json TEXT NOT NULL
);
INSERT OR IGNORE INTO task_write_revisions(task_id,revision) SELECT id,lower(hex(randomblob(16))) FROM tasks;
CREATE TRIGGER IF NOT EXISTS trg_task_write_insert_v1 AFTER INSERT ON tasks BEGIN INSERT INTO task_write_revisions(task_id,revision) VALUES(NEW.id,lower(hex(randomblob(16)))) ON CONFLICT(task_id) DO UPDATE SET revision=excluded.revision; END;
CREATE TRIGGER IF NOT EXISTS trg_task_write_update_v1 AFTER UPDATE ON tasks BEGIN INSERT INTO task_write_revisions(task_id,revision) VALUES(OLD.id,lower(hex(randomblob(16)))) ON CONFLICT(task_id) DO UPDATE SET revision=excluded.revision; INSERT INTO task_write_revisions(task_id,revision) VALUES(NEW.id,lower(hex(randomblob(16)))) ON CONFLICT(task_id) DO UPDATE SET revision=excluded.revision; END;
CREATE TRIGGER IF NOT EXISTS trg_task_write_delete_v1 AFTER DELETE ON tasks BEGIN INSERT INTO task_write_revisions(task_id,revision) VALUES(OLD.id,lower(hex(randomblob(16)))) ON CONFLICT(task_id) DO UPDATE SET revision=excluded.revision; END;
