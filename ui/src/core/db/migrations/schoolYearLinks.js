// Points pupils and schooling rows at the class of the right school year.
const OPEN_YEAR = "(SELECT year FROM school_years WHERE status = 'open' ORDER BY year LIMIT 1)";

export const REPAIR_SCHOOL_YEAR_CLASS_LINKS = `
UPDATE students SET
  class_id = COALESCE(
    (SELECT c2.id FROM classes c1 JOIN classes c2 ON c2.name = c1.name AND c2.year = ${OPEN_YEAR} WHERE c1.id = students.class_id LIMIT 1),
    (SELECT sy.class_id FROM student_years sy JOIN classes c3 ON c3.id = sy.class_id AND c3.year = sy.year
      WHERE sy.student_id = students.id AND sy.year = ${OPEN_YEAR})),
  updated_at = datetime('now')
WHERE class_id IS NOT NULL AND ${OPEN_YEAR} IS NOT NULL
  AND (status = 'active' OR EXISTS (SELECT 1 FROM student_years sy WHERE sy.student_id = students.id AND sy.year = ${OPEN_YEAR}))
  AND NOT EXISTS (SELECT 1 FROM classes c WHERE c.id = students.class_id AND c.year = ${OPEN_YEAR});
UPDATE student_years SET
  class_id = (SELECT c2.id FROM classes c1 JOIN classes c2 ON c2.name = c1.name AND c2.year = student_years.year
    WHERE c1.id = student_years.class_id LIMIT 1),
  updated_at = datetime('now')
WHERE class_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM classes c WHERE c.id = student_years.class_id AND c.year = student_years.year);
`;
