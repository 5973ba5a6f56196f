-- The document writer's list: receipts, the revisions of each instance slot
-- (anchor) and of each host documents depend on, and the triggers renewing
-- them. The interface compares the installed trigger texts with these before
-- its first document command.
CREATE TABLE IF NOT EXISTS document_write_receipts (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  context_json TEXT,
  result_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS document_anchor_revisions (
  host_type TEXT NOT NULL,
  host_id INTEGER NOT NULL,
  type TEXT NOT NULL,
  revision TEXT NOT NULL,
  PRIMARY KEY(host_type,host_id,type)
);
CREATE TABLE IF NOT EXISTS document_host_revisions (
  host_type TEXT NOT NULL,
  host_id INTEGER NOT NULL,
  revision TEXT NOT NULL,
  PRIMARY KEY(host_type,host_id)
);
INSERT OR IGNORE INTO document_anchor_revisions SELECT host_type,host_id,type,lower(hex(randomblob(16))) FROM form_instances;
CREATE TRIGGER IF NOT EXISTS document_form_revision_v1_insert AFTER INSERT ON form_instances
BEGIN
  INSERT INTO document_anchor_revisions(host_type,host_id,type,revision) VALUES(NEW.host_type,NEW.host_id,NEW.type,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id,type) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_form_revision_v1_delete AFTER DELETE ON form_instances
BEGIN
  INSERT INTO document_anchor_revisions(host_type,host_id,type,revision) VALUES(OLD.host_type,OLD.host_id,OLD.type,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id,type) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_form_revision_v1_update AFTER UPDATE ON form_instances
WHEN OLD.data_json IS NOT NEW.data_json OR OLD.file_path IS NOT NEW.file_path OR OLD.host_type IS NOT NEW.host_type OR OLD.host_id IS NOT NEW.host_id OR OLD.type IS NOT NEW.type
BEGIN
  INSERT INTO document_anchor_revisions(host_type,host_id,type,revision) VALUES(OLD.host_type,OLD.host_id,OLD.type,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id,type) DO UPDATE SET revision=excluded.revision;
  INSERT INTO document_anchor_revisions(host_type,host_id,type,revision) VALUES(NEW.host_type,NEW.host_id,NEW.type,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id,type) DO UPDATE SET revision=excluded.revision;
END;
INSERT OR IGNORE INTO document_host_revisions SELECT 'ebep_step',id,lower(hex(randomblob(16))) FROM ebep_steps;
CREATE TRIGGER IF NOT EXISTS document_host_revision_v1_ebep_step_insert AFTER INSERT ON ebep_steps
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) VALUES('ebep_step',NEW.id,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_host_revision_v1_ebep_step_delete AFTER DELETE ON ebep_steps
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) VALUES('ebep_step',OLD.id,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_host_revision_v1_ebep_step_update AFTER UPDATE ON ebep_steps
WHEN OLD.date_prevue IS NOT NEW.date_prevue OR OLD.date_faite IS NOT NEW.date_faite OR OLD.date_echeance IS NOT NEW.date_echeance OR OLD.status IS NOT NEW.status OR OLD.livret_id IS NOT NEW.livret_id OR OLD.kind IS NOT NEW.kind
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) VALUES('ebep_step',NEW.id,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
INSERT OR IGNORE INTO document_host_revisions SELECT 'event',id,lower(hex(randomblob(16))) FROM events;
CREATE TRIGGER IF NOT EXISTS document_host_revision_v1_event_insert AFTER INSERT ON events
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) VALUES('event',NEW.id,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_host_revision_v1_event_delete AFTER DELETE ON events
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) VALUES('event',OLD.id,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_host_revision_v1_event_update AFTER UPDATE ON events
WHEN OLD.title IS NOT NEW.title OR OLD.event_date IS NOT NEW.event_date OR OLD.start_time IS NOT NEW.start_time OR OLD.end_time IS NOT NEW.end_time OR OLD.location IS NOT NEW.location OR OLD.category IS NOT NEW.category OR OLD.objectives IS NOT NEW.objectives OR OLD.notes IS NOT NEW.notes
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) VALUES('event',NEW.id,lower(hex(randomblob(16)))) ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_event_relation_v1_journal_links_insert AFTER INSERT ON journal_links
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',NEW.target_id,lower(hex(randomblob(16))) WHERE NEW.target_type = 'event' ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_event_relation_v1_journal_links_delete AFTER DELETE ON journal_links
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',OLD.target_id,lower(hex(randomblob(16))) WHERE OLD.target_type = 'event' ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_event_relation_v1_journal_links_update AFTER UPDATE ON journal_links
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',OLD.target_id,lower(hex(randomblob(16))) WHERE OLD.target_type = 'event' ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',NEW.target_id,lower(hex(randomblob(16))) WHERE NEW.target_type = 'event' ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_event_relation_v1_event_attendees_insert AFTER INSERT ON event_attendees
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',NEW.event_id,lower(hex(randomblob(16))) WHERE 1 ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_event_relation_v1_event_attendees_delete AFTER DELETE ON event_attendees
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',OLD.event_id,lower(hex(randomblob(16))) WHERE 1 ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_event_relation_v1_event_attendees_update AFTER UPDATE ON event_attendees
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',OLD.event_id,lower(hex(randomblob(16))) WHERE 1 ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',NEW.event_id,lower(hex(randomblob(16))) WHERE 1 ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS document_event_note_kind_v1 AFTER UPDATE OF kind ON direction_journal
WHEN OLD.kind IS NOT NEW.kind
BEGIN
  INSERT INTO document_host_revisions(host_type,host_id,revision) SELECT 'event',target_id,lower(hex(randomblob(16))) FROM journal_links WHERE entry_id = NEW.id AND target_type = 'event' ON CONFLICT(host_type,host_id) DO UPDATE SET revision=excluded.revision;
END;
