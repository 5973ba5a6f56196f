-- The event writer's list: event revisions, renewed by any change of an event
-- or of its attendees and pupils (a deleted event keeps its row), and receipts.
CREATE TABLE IF NOT EXISTS event_write_revisions (
  event_id INTEGER PRIMARY KEY,
  revision TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS event_write_receipts (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  context_json TEXT NOT NULL,
  result_json TEXT NOT NULL
);
INSERT OR IGNORE INTO event_write_revisions(event_id,revision) SELECT id,lower(hex(randomblob(16))) FROM events;
CREATE TRIGGER IF NOT EXISTS trg_event_write_insert_v1 AFTER INSERT ON events BEGIN INSERT INTO event_write_revisions(event_id,revision) VALUES(NEW.id,lower(hex(randomblob(16)))) ON CONFLICT(event_id) DO UPDATE SET revision=excluded.revision; END;
CREATE TRIGGER IF NOT EXISTS trg_event_write_update_v1 AFTER UPDATE ON events BEGIN INSERT INTO event_write_revisions(event_id,revision) VALUES(NEW.id,lower(hex(randomblob(16)))) ON CONFLICT(event_id) DO UPDATE SET revision=excluded.revision; END;
CREATE TRIGGER IF NOT EXISTS trg_event_write_delete_v1 AFTER DELETE ON events BEGIN INSERT INTO event_write_revisions(event_id,revision) VALUES(OLD.id,lower(hex(randomblob(16)))) ON CONFLICT(event_id) DO UPDATE SET revision=excluded.revision; END;
CREATE TRIGGER IF NOT EXISTS trg_event_write_attendee_insert_v1 AFTER INSERT ON event_attendees BEGIN INSERT INTO event_write_revisions(event_id,revision) VALUES(NEW.event_id,lower(hex(randomblob(16)))) ON CONFLICT(event_id) DO UPDATE SET revision=excluded.revision; END;
CREATE TRIGGER IF NOT EXISTS trg_event_write_attendee_delete_v1 AFTER DELETE ON event_attendees BEGIN INSERT INTO event_write_revisions(event_id,revision) VALUES(OLD.event_id,lower(hex(randomblob(16)))) ON CONFLICT(event_id) DO UPDATE SET revision=excluded.revision; END;
CREATE TRIGGER IF NOT EXISTS trg_event_write_student_insert_v1 AFTER INSERT ON event_students BEGIN INSERT INTO event_write_revisions(event_id,revision) VALUES(NEW.event_id,lower(hex(randomblob(16)))) ON CONFLICT(event_id) DO UPDATE SET revision=excluded.revision; END;
CREATE TRIGGER IF NOT EXISTS trg_event_write_student_delete_v1 AFTER DELETE ON event_students BEGIN INSERT INTO event_write_revisions(event_id,revision) VALUES(OLD.event_id,lower(hex(randomblob(16)))) ON CONFLICT(event_id) DO UPDATE SET revision=excluded.revision; END;
