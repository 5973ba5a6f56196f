// Installs the school-year triggers and the view school_year_advances. They
// stand outside the declarative text because they need every table of the
// register in place; their failures reach the caller.
import { SCHOOL_YEAR_SQL } from './schemaText.js';
import { splitSqlStatements } from './splitSql.js';

export async function installSchoolYearTriggers(db) {
  for (const sql of splitSqlStatements(SCHOOL_YEAR_SQL)) await db.execute(sql, []);
}
