// The current school year in SQL, in local time: from 1 September the local
// year and the next, before it the previous year and the local year.
const YEAR = "CAST(strftime('%Y', 'now', 'localtime') AS INTEGER)";

export const CURRENT_SCHOOL_YEAR_SQL =
  `(CASE WHEN CAST(strftime('%m', 'now', 'localtime') AS INTEGER) >= 9 ` +
  `THEN strftime('%Y', 'now', 'localtime') || '-' || (${YEAR} + 1) ` +
  `ELSE (${YEAR} - 1) || '-' || strftime('%Y', 'now', 'localtime') END)`;
