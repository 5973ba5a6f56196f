// Installs the school-year triggers and the view school_year_advances. They
// stand outside the declarative text because they need every table of the
// register in place; their failures reach the caller.
//
// The pupil mirror lives here once: for the open year, student_years is a copy of
// students, written only where a value differs. The year-advance trigger runs it
// for the closing and the opening year; the coherence repair runs it for the open one.
import { SCHOOL_YEAR_SQL } from './schemaText.js';
import { joinSqlStatements, splitSqlStatements } from './splitSql.js';

/**
 * The pupil mirror into the year `year` (an SQL expression: "$1" for a bound label,
 * "NEW.annee" inside a trigger), for every pupil or those matching `pupilCondition`
 * (an SQL condition on the alias s). Writes nothing into the year unless it is the open one.
 */
export function pupilMirrorSql(year = '$1', pupilCondition = '') {
  const extra = pupilCondition ? `\n    AND (${pupilCondition})` : '';
  return `INSERT INTO student_years (student_id, year, level, class_id, status, departure_date, sort_order)
  SELECT s.id, ${year}, s.level, s.class_id, s.status, s.departure_date, s.sort_order
  FROM students s
  WHERE EXISTS (SELECT 1 FROM school_years y WHERE y.year = ${year} AND y.status = 'open')
    AND (s.status = 'active' OR EXISTS (SELECT 1 FROM student_years sy WHERE sy.student_id = s.id AND sy.year = ${year}))${extra}
  ON CONFLICT(student_id, year) DO UPDATE SET
    level = excluded.level,
    class_id = excluded.class_id,
    status = excluded.status,
    departure_date = excluded.departure_date,
    sort_order = excluded.sort_order,
    updated_at = datetime('now')
  WHERE student_years.level IS NOT excluded.level
     OR student_years.class_id IS NOT excluded.class_id
     OR student_years.status IS NOT excluded.status
     OR student_years.departure_date IS NOT excluded.departure_date
     OR student_years.sort_order IS NOT excluded.sort_order;`;
}

/** The mirror of every pupil into the open year, whose label is bound to $1. */
export const PUPIL_MIRROR_SQL = pupilMirrorSql('$1');

/** The school-year text with each "-- @pupil-mirror YEAR" line replaced by the mirror into YEAR. */
export const SCHOOL_YEAR_STATEMENTS_SQL = SCHOOL_YEAR_SQL.replace(
  /^(\s*)-- @pupil-mirror (\S+)$/gm,
  (_, indent, year) => indent + pupilMirrorSql(year),
);

export async function installSchoolYearTriggers(db) {
  await db.execute(joinSqlStatements(splitSqlStatements(SCHOOL_YEAR_STATEMENTS_SQL)), []);
}
