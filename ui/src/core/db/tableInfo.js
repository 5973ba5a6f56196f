/** The column names of a table (empty when the table does not exist). */
export async function tableColumns(db, table) {
  const rows = await db.select(`PRAGMA table_info("${table.replaceAll('"', '""')}")`, []);
  return new Set(rows.map((r) => r.name));
}
