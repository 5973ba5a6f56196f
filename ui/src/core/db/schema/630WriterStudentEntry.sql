-- Revisions of the student register, renewed by triggers on every change that
-- the native student-register writer checks before it writes. The writer
-- fingerprints the normalised texts of the 21 triggers below: they are fixed
-- to the token and are installed only where their columns exist.
CREATE TABLE IF NOT EXISTS student_entry_revisions (
  entity TEXT NOT NULL,
  entity_key TEXT NOT NULL,
  revision TEXT NOT NULL,
  PRIMARY KEY(entity, entity_key)
);
CREATE TABLE IF NOT EXISTS student_entry_lookup (id INTEGER PRIMARY KEY CHECK(id=1), revision TEXT NOT NULL);
INSERT OR IGNORE INTO student_entry_lookup(id,revision) VALUES(1,lower(hex(randomblob(16))));
CREATE TABLE IF NOT EXISTS student_entry_receipts (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  context_json TEXT NOT NULL,
  result_json TEXT NOT NULL
);
INSERT OR IGNORE INTO student_entry_revisions(entity,entity_key,revision)
  SELECT 'student',CAST(id AS TEXT),lower(hex(randomblob(16))) FROM students;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_student_insert_v1 AFTER INSERT ON students
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('student',CAST(NEW.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_student_update_v1 AFTER UPDATE ON students
WHEN OLD.id IS NOT NEW.id
  OR OLD.ine IS NOT NEW.ine
  OR OLD.last_name IS NOT NEW.last_name
  OR OLD.first_name IS NOT NEW.first_name
  OR OLD.usage_name IS NOT NEW.usage_name
  OR OLD.birth_date IS NOT NEW.birth_date
  OR OLD.sex IS NOT NEW.sex
  OR OLD.address IS NOT NEW.address
  OR OLD.postal_code IS NOT NEW.postal_code
  OR OLD.commune IS NOT NEW.commune
  OR OLD.country IS NOT NEW.country
  OR OLD.level IS NOT NEW.level
  OR OLD.class_id IS NOT NEW.class_id
  OR OLD.attestations IS NOT NEW.attestations
  OR OLD.photo_authorization IS NOT NEW.photo_authorization
  OR OLD.status IS NOT NEW.status
  OR OLD.sort_order IS NOT NEW.sort_order
  OR OLD.excluded_appel IS NOT NEW.excluded_appel
  OR OLD.departure_date IS NOT NEW.departure_date
  OR OLD.onde_seen_at IS NOT NEW.onde_seen_at
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('student',CAST(OLD.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('student',CAST(NEW.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_student_delete_v1 AFTER DELETE ON students
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('student',CAST(OLD.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
INSERT OR IGNORE INTO student_entry_revisions(entity,entity_key,revision)
  SELECT 'contact',CAST(id AS TEXT),lower(hex(randomblob(16))) FROM contacts;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_contact_insert_v1 AFTER INSERT ON contacts
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('contact',CAST(NEW.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_contact_update_v1 AFTER UPDATE ON contacts
WHEN OLD.id IS NOT NEW.id
  OR OLD.email IS NOT NEW.email
  OR OLD.full_name IS NOT NEW.full_name
  OR OLD.phone IS NOT NEW.phone
  OR OLD.role IS NOT NEW.role
  OR OLD.structure IS NOT NEW.structure
  OR OLD.notes IS NOT NEW.notes
  OR OLD.category IS NOT NEW.category
  OR OLD.kind IS NOT NEW.kind
  OR OLD.status IS NOT NEW.status
  OR OLD.civilite IS NOT NEW.civilite
  OR OLD.usage_name IS NOT NEW.usage_name
  OR OLD.last_name IS NOT NEW.last_name
  OR OLD.first_name IS NOT NEW.first_name
  OR OLD.address IS NOT NEW.address
  OR OLD.postal_code IS NOT NEW.postal_code
  OR OLD.commune IS NOT NEW.commune
  OR OLD.country IS NOT NEW.country
  OR OLD.phone_home IS NOT NEW.phone_home
  OR OLD.phone_work IS NOT NEW.phone_work
  OR OLD.phone_mobile IS NOT NEW.phone_mobile
  OR OLD.pcs IS NOT NEW.pcs
  OR OLD.address_authorization IS NOT NEW.address_authorization
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('contact',CAST(OLD.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('contact',CAST(NEW.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_contact_delete_v1 AFTER DELETE ON contacts
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('contact',CAST(OLD.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
INSERT OR IGNORE INTO student_entry_revisions(entity,entity_key,revision)
  SELECT 'class',CAST(id AS TEXT),lower(hex(randomblob(16))) FROM classes;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_class_insert_v1 AFTER INSERT ON classes
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('class',CAST(NEW.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_class_update_v1 AFTER UPDATE ON classes
WHEN OLD.id IS NOT NEW.id
  OR OLD.name IS NOT NEW.name
  OR OLD.year IS NOT NEW.year
  OR OLD.level IS NOT NEW.level
  OR OLD.cycle IS NOT NEW.cycle
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('class',CAST(OLD.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('class',CAST(NEW.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_class_delete_v1 AFTER DELETE ON classes
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('class',CAST(OLD.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
INSERT OR IGNORE INTO student_entry_revisions(entity,entity_key,revision)
  SELECT 'parent',student_id || ':' || contact_id,lower(hex(randomblob(16))) FROM student_parents;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_parent_insert_v1 AFTER INSERT ON student_parents
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('parent',NEW.student_id || ':' || NEW.contact_id,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_parent_update_v1 AFTER UPDATE ON student_parents
WHEN OLD.id IS NOT NEW.id
  OR OLD.student_id IS NOT NEW.student_id
  OR OLD.contact_id IS NOT NEW.contact_id
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('parent',OLD.student_id || ':' || OLD.contact_id,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('parent',NEW.student_id || ':' || NEW.contact_id,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_parent_delete_v1 AFTER DELETE ON student_parents
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('parent',OLD.student_id || ':' || OLD.contact_id,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
INSERT OR IGNORE INTO student_entry_revisions(entity,entity_key,revision)
  SELECT 'unlinked',student_id || ':' || contact_id,lower(hex(randomblob(16))) FROM student_parent_unlinked;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_unlinked_insert_v1 AFTER INSERT ON student_parent_unlinked
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('unlinked',NEW.student_id || ':' || NEW.contact_id,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_unlinked_update_v1 AFTER UPDATE ON student_parent_unlinked
WHEN OLD.id IS NOT NEW.id
  OR OLD.student_id IS NOT NEW.student_id
  OR OLD.contact_id IS NOT NEW.contact_id
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('unlinked',OLD.student_id || ':' || OLD.contact_id,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('unlinked',NEW.student_id || ':' || NEW.contact_id,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_unlinked_delete_v1 AFTER DELETE ON student_parent_unlinked
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('unlinked',OLD.student_id || ':' || OLD.contact_id,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
INSERT OR IGNORE INTO student_entry_revisions(entity,entity_key,revision)
  SELECT 'person',CAST(id AS TEXT),lower(hex(randomblob(16))) FROM student_authorized_people;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_person_insert_v1 AFTER INSERT ON student_authorized_people
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('person',CAST(NEW.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_person_update_v1 AFTER UPDATE ON student_authorized_people
WHEN OLD.id IS NOT NEW.id
  OR OLD.student_id IS NOT NEW.student_id
  OR OLD.first_name IS NOT NEW.first_name
  OR OLD.last_name IS NOT NEW.last_name
  OR OLD.relationship IS NOT NEW.relationship
  OR OLD.phone IS NOT NEW.phone
  OR OLD.pickup_authorized IS NOT NEW.pickup_authorized
  OR OLD.emergency_contact IS NOT NEW.emergency_contact
  OR OLD.sort_order IS NOT NEW.sort_order
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('person',CAST(OLD.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('person',CAST(NEW.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_person_delete_v1 AFTER DELETE ON student_authorized_people
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('person',CAST(OLD.id AS TEXT),lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
INSERT OR IGNORE INTO student_entry_revisions(entity,entity_key,revision)
  SELECT 'year',year,lower(hex(randomblob(16))) FROM school_years;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_year_insert_v1 AFTER INSERT ON school_years
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('year',NEW.year,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_year_update_v1 AFTER UPDATE ON school_years
WHEN OLD.year IS NOT NEW.year
  OR OLD.status IS NOT NEW.status
  OR OLD.opened_at IS NOT NEW.opened_at
  OR OLD.closed_at IS NOT NEW.closed_at
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('year',OLD.year,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('year',NEW.year,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS trg_student_entry_year_delete_v1 AFTER DELETE ON school_years
BEGIN
  INSERT INTO student_entry_revisions(entity,entity_key,revision) VALUES('year',OLD.year,lower(hex(randomblob(16))))
    ON CONFLICT(entity,entity_key) DO UPDATE SET revision=excluded.revision;
  UPDATE student_entry_lookup SET revision=lower(hex(randomblob(16))) WHERE id=1;
END;
