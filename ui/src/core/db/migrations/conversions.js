// Value rewrites of stored data: French birth dates, Paris times, class
// levels and civilities.

export const BIRTH_DATE_FR_TO_ISO = `
UPDATE students SET birth_date = printf('%04d-%02d-%02d', CAST(substr(birth_date, 7, 4) AS INTEGER), CAST(substr(birth_date, 4, 2) AS INTEGER), CAST(substr(birth_date, 1, 2) AS INTEGER))
WHERE birth_date GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]' AND CAST(substr(birth_date, 1, 2) AS INTEGER) > 12;
UPDATE students SET birth_date = printf('%04d-%02d-%02d', CAST(substr(birth_date, 6, 4) AS INTEGER), CAST(substr(birth_date, 4, 1) AS INTEGER), CAST(substr(birth_date, 1, 2) AS INTEGER))
WHERE birth_date GLOB '[0-9][0-9]/[0-9]/[0-9][0-9][0-9][0-9]' AND CAST(substr(birth_date, 1, 2) AS INTEGER) > 12;
`;

const changeDay = (month) =>
  `date(substr(submitted_at,1,4)||'-${month}-31','-'||strftime('%w', substr(submitted_at,1,4)||'-${month}-31')||' days')`;
const MARCH = changeDay('03');
const OCTOBER = changeDay('10');
const at = (day, time) => `(${day} || ' ${time}')`;
const inHour = (day) => `(submitted_at >= ${at(day, '02:00:00')} AND submitted_at < ${at(day, '03:00:00')})`;

export const SUBMITTED_AT_PARIS_TO_UTC = `
UPDATE appel_mobile_imports
SET submitted_at = CASE
  WHEN submitted_at >= ${at(MARCH, '03:00:00')} AND submitted_at < ${at(OCTOBER, '02:00:00')} THEN datetime(submitted_at, '-2 hours')
  ELSE datetime(submitted_at, '-1 hours') END
WHERE submitted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
  AND NOT ${inHour(MARCH)} AND NOT ${inHour(OCTOBER)};
`;

const ACTIVE_LEVELS = "FROM students s WHERE s.class_id = classes.id AND s.status = 'active' AND TRIM(COALESCE(s.level, '')) <> ''";
const RANK =
  "CASE lv WHEN 'TPS' THEN 0 WHEN 'PS' THEN 1 WHEN 'MS' THEN 2 WHEN 'GS' THEN 3 WHEN 'CP' THEN 4 WHEN 'CE1' THEN 5 " +
  "WHEN 'CE2' THEN 6 WHEN 'CM1' THEN 7 WHEN 'CM2' THEN 8 WHEN 'ULIS' THEN 9 ELSE 10 END";

export const COUNT_CLASSES_WITH_LEVELS = `SELECT COUNT(*) AS n FROM classes WHERE EXISTS (SELECT 1 ${ACTIVE_LEVELS})`;

export const CLASSES_LEVEL_FROM_STUDENTS = `
UPDATE classes SET
  level = (SELECT group_concat(lv, '-') FROM (
    SELECT DISTINCT UPPER(TRIM(s.level)) AS lv ${ACTIVE_LEVELS} ORDER BY ${RANK}, lv)),
  updated_at = datetime('now')
WHERE EXISTS (SELECT 1 ${ACTIVE_LEVELS});
`;

const civility = (target, variants) =>
  `UPDATE contacts SET civilite = '${target}', updated_at = datetime('now') ` +
  `WHERE UPPER(TRIM(civilite)) IN (${variants.map((v) => `'${v}'`).join(', ')}) AND civilite IS NOT '${target}';`;

export const CIVILITE_NORMALIZE = [
  civility('M', ['M', 'M.', 'MR', 'MR.', 'MONSIEUR']),
  civility('MME', ['MME', 'MME.', 'MADAME']),
  civility('MLLE', ['MLLE', 'MLLE.', 'MADEMOISELLE']),
].join('\n');
