// Questions the versioned migrations ask of a database before they run.
import { tableColumns } from '../tableInfo.js';

export async function hasColumn(db, table, column) {
  return (await tableColumns(db, table)).has(column);
}

export async function hasTable(db, name) {
  const rows = await db.select("SELECT 1 AS found FROM sqlite_master WHERE type='table' AND name=$1 LIMIT 1", [name]);
  return rows.length > 0;
}

/** The stored definition of a table, '' when it does not exist. */
export async function tableSql(db, name) {
  const rows = await db.select("SELECT sql FROM sqlite_master WHERE type='table' AND name=$1", [name]);
  return String(rows[0]?.sql ?? '');
}

/** Whether a column of the table is declared NOT NULL. */
export async function columnNotNull(db, table, column) {
  const rows = await db.select(`PRAGMA table_info('${table.replaceAll("'", "''")}')`, []);
  return rows.some((r) => r.name === column && Number(r.notnull) === 1);
}

/** Whether at least one row answers the query. */
export async function anyRow(db, sql) {
  return (await db.select(sql, [])).length > 0;
}
