-- School-year rules, installed after the declarative pass. A yearly row must
-- point at a class of its own year; at most one year is open (see the unique
-- index on school_years); inserting (annee, suivante) into the view
-- school_year_advances closes one year and opens the next in one statement.

CREATE TRIGGER IF NOT EXISTS trg_student_year_class_insert
BEFORE INSERT ON student_years
FOR EACH ROW
WHEN NEW.class_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM classes c WHERE c.id = NEW.class_id AND c.year = NEW.year)
BEGIN
  SELECT RAISE(ABORT, 'student_year_class_mismatch');
END;

CREATE TRIGGER IF NOT EXISTS trg_student_year_class_update
BEFORE UPDATE OF class_id, year ON student_years
FOR EACH ROW
WHEN NEW.class_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM classes c WHERE c.id = NEW.class_id AND c.year = NEW.year)
BEGIN
  SELECT RAISE(ABORT, 'student_year_class_mismatch');
END;

CREATE TRIGGER IF NOT EXISTS trg_class_year_student_year_update
BEFORE UPDATE OF year ON classes
FOR EACH ROW
WHEN NEW.year IS NOT OLD.year
  AND EXISTS (SELECT 1 FROM student_years sy WHERE sy.class_id = OLD.id AND sy.year IS NOT NEW.year)
BEGIN
  SELECT RAISE(ABORT, 'student_year_class_mismatch');
END;

CREATE VIEW IF NOT EXISTS school_year_advances AS
  SELECT NULL AS annee, NULL AS suivante WHERE 0;

CREATE TRIGGER IF NOT EXISTS trg_school_year_advance
INSTEAD OF INSERT ON school_year_advances
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'school_year_advance_stale')
  WHERE NOT EXISTS (SELECT 1 FROM school_years WHERE year = NEW.annee AND status = 'open')
     OR EXISTS (SELECT 1 FROM school_years WHERE year = NEW.suivante);

  -- The closing year's final state.
  -- @pupil-mirror NEW.annee

  INSERT INTO classes (name, year, level, cycle)
  SELECT c.name, NEW.suivante, c.level, c.cycle
  FROM classes c
  WHERE c.year = NEW.annee
    AND NOT EXISTS (SELECT 1 FROM classes n WHERE n.year = NEW.suivante AND n.name = c.name);

  -- Teachers follow their class; their roll-call codes are not copied.
  INSERT INTO class_teachers (class_id, full_name, email, role)
  SELECT n.id, t.full_name, t.email, t.role
  FROM class_teachers t
  JOIN classes c ON c.id = t.class_id AND c.year = NEW.annee
  JOIN classes n ON n.year = NEW.suivante AND n.name = c.name
  WHERE NOT EXISTS (SELECT 1 FROM class_teachers e WHERE e.class_id = n.id AND e.full_name = t.full_name);

  UPDATE students
  SET class_id = (SELECT n.id FROM classes c JOIN classes n ON n.year = NEW.suivante AND n.name = c.name
                  WHERE c.id = students.class_id),
      updated_at = datetime('now')
  WHERE status = 'active'
    AND class_id IN (SELECT id FROM classes WHERE year = NEW.annee);

  -- Close first: at most one year may be open.
  UPDATE school_years
  SET status = 'closed', closed_at = datetime('now'), updated_at = datetime('now')
  WHERE year = NEW.annee;
  INSERT INTO school_years (year, status) VALUES (NEW.suivante, 'open');

  -- @pupil-mirror NEW.suivante
END;
