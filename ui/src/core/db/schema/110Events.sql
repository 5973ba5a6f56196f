-- The school calendar: events, the teachers attending them, the pupils of
-- support lessons and the support-lesson objectives per class and period.

CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  event_date TEXT NOT NULL,
  start_time TEXT,
  end_time TEXT,
  location TEXT,
  notes TEXT,
  linked_mail_id INTEGER REFERENCES mails(internal_id) ON DELETE SET NULL,
  category TEXT,
  hours_108 REAL,
  bucket_108 TEXT,
  objectives TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_events_date ON events(event_date);
CREATE INDEX IF NOT EXISTS idx_events_linked_mail ON events(linked_mail_id);
CREATE INDEX IF NOT EXISTS idx_events_updated_at ON events(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_events_bucket_108 ON events(bucket_108, event_date);

CREATE TRIGGER IF NOT EXISTS trg_events_updated_at
AFTER UPDATE ON events
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE events SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_events_cascade_journal_links
BEFORE DELETE ON events
FOR EACH ROW
BEGIN
  DELETE FROM journal_links WHERE target_type = 'event' AND target_id = OLD.id;
END;

CREATE TABLE IF NOT EXISTS event_attendees (
  event_id INTEGER NOT NULL REFERENCES events(id) ON DELETE CASCADE,
  teacher_id INTEGER NOT NULL REFERENCES class_teachers(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (event_id, teacher_id)
);

CREATE INDEX IF NOT EXISTS idx_event_attendees_teacher ON event_attendees(teacher_id);

CREATE TABLE IF NOT EXISTS event_students (
  event_id INTEGER NOT NULL REFERENCES events(id) ON DELETE CASCADE,
  student_id INTEGER NOT NULL REFERENCES students(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (event_id, student_id)
);

CREATE INDEX IF NOT EXISTS idx_event_students_student ON event_students(student_id);

CREATE TABLE IF NOT EXISTS apc_period_plan (
  year_start INTEGER NOT NULL,
  class_id INTEGER NOT NULL REFERENCES classes(id) ON DELETE CASCADE,
  period_index INTEGER NOT NULL,
  objectives TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (year_start, class_id, period_index)
);

CREATE TRIGGER IF NOT EXISTS trg_events_cascade_attendees
BEFORE DELETE ON events
FOR EACH ROW
BEGIN
  DELETE FROM event_attendees WHERE event_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_class_teachers_cascade_attendees
BEFORE DELETE ON class_teachers
FOR EACH ROW
BEGIN
  DELETE FROM event_attendees WHERE teacher_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_events_cascade_students
BEFORE DELETE ON events
FOR EACH ROW
BEGIN
  DELETE FROM event_students WHERE event_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_students_cascade_event_students
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  DELETE FROM event_students WHERE student_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_classes_cascade_apc_period_plan
BEFORE DELETE ON classes
FOR EACH ROW
BEGIN
  DELETE FROM apc_period_plan WHERE class_id = OLD.id;
END;
