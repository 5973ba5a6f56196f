-- The journal writer's list. The native writer only inserts a receipt carrying
-- the requested change; these triggers carry it out, verify it and settle the
-- receipt in the same statement. The interface compares the installed texts
-- of these triggers with its own before its first journal write.
CREATE TABLE IF NOT EXISTS journal_write_receipts (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT,
  entry_id INTEGER,
  result_revision TEXT,
  result_outcome TEXT
);
CREATE TRIGGER IF NOT EXISTS journal_write_create AFTER INSERT ON journal_write_receipts
WHEN NEW.kind = 'create' AND NEW.payload_json IS NOT NULL AND NEW.result_outcome IS NULL
BEGIN
  INSERT INTO direction_journal(entry_date,title,summary,category,tags_json,source_text,kind,template_key,entry_time,search_text)
    VALUES(json_extract(NEW.payload_json,'$.entry_date'),json_extract(NEW.payload_json,'$.title'),json_extract(NEW.payload_json,'$.summary'),json_extract(NEW.payload_json,'$.category'),json_extract(NEW.payload_json,'$.tags_json'),json_extract(NEW.payload_json,'$.source_text'),COALESCE(json_extract(NEW.payload_json,'$.kind'),'note'),json_extract(NEW.payload_json,'$.template_key'),json_extract(NEW.payload_json,'$.entry_time'),json_extract(NEW.payload_json,'$.search_text'));
  UPDATE journal_write_receipts SET entry_id=last_insert_rowid() WHERE operation_id=NEW.operation_id;
  INSERT OR IGNORE INTO journal_links(entry_id,target_type,target_id)
    SELECT r.entry_id,json_extract(l.value,'$.target_type'),json_extract(l.value,'$.target_id')
    FROM journal_write_receipts r, json_each(NEW.payload_json,'$.links') l WHERE r.operation_id=NEW.operation_id;
  UPDATE journal_write_receipts SET payload_json=NULL WHERE operation_id=NEW.operation_id;
END;
CREATE TRIGGER IF NOT EXISTS journal_write_links AFTER INSERT ON journal_write_receipts
WHEN NEW.kind = 'links' AND NEW.payload_json IS NOT NULL AND NEW.result_outcome IS NULL
BEGIN
  SELECT RAISE(ABORT,'journal_write_entry_missing')
    WHERE NOT EXISTS (SELECT 1 FROM direction_journal WHERE id=json_extract(NEW.payload_json,'$.entry_id'));
  DELETE FROM journal_links WHERE entry_id=json_extract(NEW.payload_json,'$.entry_id');
  INSERT OR IGNORE INTO journal_links(entry_id,target_type,target_id)
    SELECT json_extract(NEW.payload_json,'$.entry_id'),json_extract(l.value,'$.target_type'),json_extract(l.value,'$.target_id')
    FROM json_each(NEW.payload_json,'$.links') l WHERE 1;
  UPDATE journal_write_receipts SET entry_id=json_extract(NEW.payload_json,'$.entry_id'),payload_json=NULL WHERE operation_id=NEW.operation_id;
END;
CREATE TABLE IF NOT EXISTS journal_entry_revisions (
  entry_id INTEGER PRIMARY KEY,
  revision TEXT NOT NULL
);
INSERT OR IGNORE INTO journal_entry_revisions(entry_id,revision) SELECT id,lower(hex(randomblob(16))) FROM direction_journal;
CREATE TRIGGER IF NOT EXISTS journal_revision_create AFTER INSERT ON direction_journal
BEGIN
  INSERT INTO journal_entry_revisions(entry_id,revision) VALUES(NEW.id,lower(hex(randomblob(16))))
    ON CONFLICT(entry_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS journal_revision_update AFTER UPDATE ON direction_journal
WHEN OLD.entry_date IS NOT NEW.entry_date
  OR OLD.title IS NOT NEW.title
  OR OLD.summary IS NOT NEW.summary
  OR OLD.category IS NOT NEW.category
  OR OLD.tags_json IS NOT NEW.tags_json
  OR OLD.source_text IS NOT NEW.source_text
  OR OLD.kind IS NOT NEW.kind
  OR OLD.template_key IS NOT NEW.template_key
  OR OLD.entry_time IS NOT NEW.entry_time
BEGIN
  INSERT INTO journal_entry_revisions(entry_id,revision) VALUES(NEW.id,lower(hex(randomblob(16))))
    ON CONFLICT(entry_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS journal_revision_delete AFTER DELETE ON direction_journal
BEGIN
  DELETE FROM journal_entry_revisions WHERE entry_id=OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS journal_revision_link_add AFTER INSERT ON journal_links
BEGIN
  INSERT INTO journal_entry_revisions(entry_id,revision) SELECT id,lower(hex(randomblob(16))) FROM direction_journal WHERE id=NEW.entry_id
    ON CONFLICT(entry_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS journal_revision_link_remove AFTER DELETE ON journal_links
BEGIN
  INSERT INTO journal_entry_revisions(entry_id,revision) SELECT id,lower(hex(randomblob(16))) FROM direction_journal WHERE id=OLD.entry_id
    ON CONFLICT(entry_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS journal_revision_link_update AFTER UPDATE ON journal_links
BEGIN
  INSERT INTO journal_entry_revisions(entry_id,revision) SELECT id,lower(hex(randomblob(16))) FROM direction_journal WHERE id=OLD.entry_id
    ON CONFLICT(entry_id) DO UPDATE SET revision=excluded.revision;
  INSERT INTO journal_entry_revisions(entry_id,revision) SELECT id,lower(hex(randomblob(16))) FROM direction_journal WHERE id=NEW.entry_id
    ON CONFLICT(entry_id) DO UPDATE SET revision=excluded.revision;
END;
CREATE TRIGGER IF NOT EXISTS journal_write_snapshot AFTER INSERT ON journal_write_receipts
WHEN NEW.kind = 'snapshot'
  AND EXISTS (SELECT 1 FROM journal_write_receipts WHERE operation_id=NEW.operation_id AND payload_json IS NOT NULL AND result_outcome IS NULL)
  AND EXISTS (SELECT 1 FROM journal_entry_revisions WHERE entry_id=json_extract(NEW.payload_json,'$.id') AND revision=json_extract(NEW.payload_json,'$.expected_revision'))
BEGIN
  SELECT RAISE(ABORT,'journal_revision_conflict')
    WHERE NOT EXISTS (SELECT 1 FROM direction_journal d JOIN journal_entry_revisions v ON v.entry_id=d.id
      WHERE d.id=json_extract(NEW.payload_json,'$.id') AND v.revision=json_extract(NEW.payload_json,'$.expected_revision'));
  UPDATE direction_journal SET
    title=json_extract(NEW.payload_json,'$.title'),
    summary=json_extract(NEW.payload_json,'$.summary'),
    source_text=json_extract(NEW.payload_json,'$.source_text'),
    tags_json=json_extract(NEW.payload_json,'$.tags_json'),
    search_text=json_extract(NEW.payload_json,'$.search_text'),
    entry_date=COALESCE(json_extract(NEW.payload_json,'$.entry_date'),entry_date),
    category=CASE WHEN json_type(NEW.payload_json,'$.category') IS NOT NULL THEN json_extract(NEW.payload_json,'$.category') ELSE category END,
    kind=CASE WHEN json_type(NEW.payload_json,'$.kind') IS NOT NULL THEN COALESCE(json_extract(NEW.payload_json,'$.kind'),'note') ELSE kind END,
    template_key=CASE WHEN json_type(NEW.payload_json,'$.template_key') IS NOT NULL THEN json_extract(NEW.payload_json,'$.template_key') ELSE template_key END,
    entry_time=CASE WHEN json_type(NEW.payload_json,'$.entry_time') IS NOT NULL THEN json_extract(NEW.payload_json,'$.entry_time') ELSE entry_time END
  WHERE id=json_extract(NEW.payload_json,'$.id');
  SELECT RAISE(ABORT,'journal_update_unconfirmed') WHERE changes()<>1;
  DELETE FROM journal_links WHERE entry_id=json_extract(NEW.payload_json,'$.id');
  INSERT OR IGNORE INTO journal_links(entry_id,target_type,target_id)
    SELECT json_extract(NEW.payload_json,'$.id'),json_extract(l.value,'$.target_type'),json_extract(l.value,'$.target_id')
    FROM json_each(NEW.payload_json,'$.links') l WHERE 1;
  UPDATE journal_write_receipts SET entry_id=json_extract(NEW.payload_json,'$.id'),payload_json=NULL WHERE operation_id=NEW.operation_id;
  SELECT RAISE(ABORT,'journal_write_unconfirmed')
    WHERE NOT EXISTS (SELECT 1 FROM journal_write_receipts r
      JOIN journal_entry_revisions v ON v.entry_id=r.entry_id
      JOIN direction_journal d ON d.id=r.entry_id
      WHERE r.operation_id=NEW.operation_id AND r.payload_json IS NULL AND r.result_outcome='accepted' AND r.result_revision=v.revision
        AND d.title IS json_extract(NEW.payload_json,'$.title')
        AND d.summary IS json_extract(NEW.payload_json,'$.summary')
        AND d.source_text IS json_extract(NEW.payload_json,'$.source_text')
        AND d.tags_json IS json_extract(NEW.payload_json,'$.tags_json')
        AND d.search_text IS json_extract(NEW.payload_json,'$.search_text')
        AND (json_extract(NEW.payload_json,'$.entry_date') IS NULL OR d.entry_date IS json_extract(NEW.payload_json,'$.entry_date'))
        AND (json_type(NEW.payload_json,'$.category') IS NULL OR d.category IS json_extract(NEW.payload_json,'$.category'))
        AND (json_type(NEW.payload_json,'$.kind') IS NULL OR d.kind IS COALESCE(json_extract(NEW.payload_json,'$.kind'),'note'))
        AND (json_type(NEW.payload_json,'$.template_key') IS NULL OR d.template_key IS json_extract(NEW.payload_json,'$.template_key'))
        AND (json_type(NEW.payload_json,'$.entry_time') IS NULL OR d.entry_time IS json_extract(NEW.payload_json,'$.entry_time')));
  SELECT RAISE(ABORT,'journal_links_unconfirmed')
    WHERE (SELECT count(*) FROM journal_links WHERE entry_id=json_extract(NEW.payload_json,'$.id'))<>(SELECT count(*) FROM json_each(NEW.payload_json,'$.links'))
      OR EXISTS (SELECT 1 FROM json_each(NEW.payload_json,'$.links') l WHERE NOT EXISTS (SELECT 1 FROM journal_links jl
        WHERE jl.entry_id=json_extract(NEW.payload_json,'$.id') AND jl.target_type=json_extract(l.value,'$.target_type') AND jl.target_id=json_extract(l.value,'$.target_id')));
END;
CREATE TRIGGER IF NOT EXISTS journal_write_revision_receipt AFTER UPDATE ON journal_write_receipts
WHEN OLD.payload_json IS NOT NULL AND NEW.payload_json IS NULL AND NEW.result_outcome IS NULL
BEGIN
  UPDATE journal_write_receipts SET result_outcome='accepted',
    result_revision=(SELECT revision FROM journal_entry_revisions WHERE entry_id=NEW.entry_id)
  WHERE operation_id=NEW.operation_id;
END;
CREATE TRIGGER IF NOT EXISTS journal_write_create_snapshot AFTER INSERT ON journal_write_receipts
WHEN NEW.kind = 'create_snapshot' AND NEW.payload_json IS NOT NULL AND NEW.result_outcome IS NULL
BEGIN
  INSERT INTO direction_journal(entry_date,title,summary,category,tags_json,source_text,kind,template_key,entry_time,search_text)
    VALUES(json_extract(NEW.payload_json,'$.entry_date'),json_extract(NEW.payload_json,'$.title'),json_extract(NEW.payload_json,'$.summary'),json_extract(NEW.payload_json,'$.category'),json_extract(NEW.payload_json,'$.tags_json'),json_extract(NEW.payload_json,'$.source_text'),COALESCE(json_extract(NEW.payload_json,'$.kind'),'note'),json_extract(NEW.payload_json,'$.template_key'),json_extract(NEW.payload_json,'$.entry_time'),json_extract(NEW.payload_json,'$.search_text'));
  SELECT RAISE(ABORT,'journal_write_unconfirmed') WHERE changes()<>1;
  UPDATE journal_write_receipts SET entry_id=last_insert_rowid() WHERE operation_id=NEW.operation_id;
  INSERT OR IGNORE INTO journal_links(entry_id,target_type,target_id)
    SELECT r.entry_id,json_extract(l.value,'$.target_type'),json_extract(l.value,'$.target_id')
    FROM journal_write_receipts r, json_each(NEW.payload_json,'$.links') l WHERE r.operation_id=NEW.operation_id;
  UPDATE journal_write_receipts SET payload_json=NULL WHERE operation_id=NEW.operation_id;
  SELECT RAISE(ABORT,'journal_write_unconfirmed')
    WHERE NOT EXISTS (SELECT 1 FROM journal_write_receipts r
      JOIN journal_entry_revisions v ON v.entry_id=r.entry_id
      JOIN direction_journal d ON d.id=r.entry_id
      WHERE r.operation_id=NEW.operation_id AND r.payload_json IS NULL AND r.result_outcome='accepted' AND r.result_revision=v.revision
        AND d.title IS json_extract(NEW.payload_json,'$.title')
        AND d.summary IS json_extract(NEW.payload_json,'$.summary')
        AND d.source_text IS json_extract(NEW.payload_json,'$.source_text')
        AND d.tags_json IS json_extract(NEW.payload_json,'$.tags_json')
        AND d.search_text IS json_extract(NEW.payload_json,'$.search_text')
        AND d.entry_date IS json_extract(NEW.payload_json,'$.entry_date')
        AND (json_type(NEW.payload_json,'$.category') IS NULL OR d.category IS json_extract(NEW.payload_json,'$.category'))
        AND d.kind IS COALESCE(json_extract(NEW.payload_json,'$.kind'),'note')
        AND (json_type(NEW.payload_json,'$.template_key') IS NULL OR d.template_key IS json_extract(NEW.payload_json,'$.template_key'))
        AND (json_type(NEW.payload_json,'$.entry_time') IS NULL OR d.entry_time IS json_extract(NEW.payload_json,'$.entry_time')));
  SELECT RAISE(ABORT,'journal_links_unconfirmed')
    WHERE (SELECT count(*) FROM journal_links jl JOIN journal_write_receipts r ON r.entry_id=jl.entry_id WHERE r.operation_id=NEW.operation_id)<>(SELECT count(*) FROM json_each(NEW.payload_json,'$.links'))
      OR EXISTS (SELECT 1 FROM json_each(NEW.payload_json,'$.links') l WHERE NOT EXISTS (SELECT 1 FROM journal_links jl JOIN journal_write_receipts r ON r.entry_id=jl.entry_id
        WHERE r.operation_id=NEW.operation_id AND jl.target_type=json_extract(l.value,'$.target_type') AND jl.target_id=json_extract(l.value,'$.target_id')));
END;
CREATE TRIGGER IF NOT EXISTS journal_write_snapshot_rejected AFTER INSERT ON journal_write_receipts
WHEN NEW.kind IN ('snapshot','delete_snapshot')
  AND EXISTS (SELECT 1 FROM journal_write_receipts WHERE operation_id=NEW.operation_id AND payload_json IS NOT NULL AND result_outcome IS NULL)
  AND NOT EXISTS (SELECT 1 FROM journal_entry_revisions WHERE entry_id=json_extract(NEW.payload_json,'$.id') AND revision=json_extract(NEW.payload_json,'$.expected_revision'))
BEGIN
  UPDATE journal_write_receipts SET entry_id=json_extract(NEW.payload_json,'$.id'),result_outcome='rejected',payload_json=NULL WHERE operation_id=NEW.operation_id;
  SELECT RAISE(ABORT,'journal_rejection_unconfirmed')
    WHERE NOT EXISTS (SELECT 1 FROM journal_write_receipts WHERE operation_id=NEW.operation_id AND result_outcome='rejected' AND payload_json IS NULL);
END;
CREATE TRIGGER IF NOT EXISTS journal_write_delete_snapshot AFTER INSERT ON journal_write_receipts
WHEN NEW.kind = 'delete_snapshot'
  AND EXISTS (SELECT 1 FROM journal_write_receipts WHERE operation_id=NEW.operation_id AND payload_json IS NOT NULL AND result_outcome IS NULL)
  AND EXISTS (SELECT 1 FROM journal_entry_revisions WHERE entry_id=json_extract(NEW.payload_json,'$.id') AND revision=json_extract(NEW.payload_json,'$.expected_revision'))
BEGIN
  DELETE FROM direction_journal WHERE id=json_extract(NEW.payload_json,'$.id');
  SELECT RAISE(ABORT,'journal_delete_unconfirmed') WHERE changes()<>1;
  SELECT RAISE(ABORT,'journal_delete_unconfirmed')
    WHERE EXISTS (SELECT 1 FROM direction_journal WHERE id=json_extract(NEW.payload_json,'$.id'))
      OR EXISTS (SELECT 1 FROM journal_links WHERE entry_id=json_extract(NEW.payload_json,'$.id'))
      OR EXISTS (SELECT 1 FROM journal_decisions WHERE entry_id=json_extract(NEW.payload_json,'$.id'));
  UPDATE journal_write_receipts SET entry_id=json_extract(NEW.payload_json,'$.id'),result_revision=json_extract(NEW.payload_json,'$.expected_revision'),result_outcome='accepted',payload_json=NULL WHERE operation_id=NEW.operation_id;
  SELECT RAISE(ABORT,'journal_delete_unconfirmed')
    WHERE NOT EXISTS (SELECT 1 FROM journal_write_receipts WHERE operation_id=NEW.operation_id AND result_outcome='accepted' AND payload_json IS NULL
      AND result_revision IS json_extract(NEW.payload_json,'$.expected_revision'));
END;
