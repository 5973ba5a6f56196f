/** The column names of a table (empty when the table does not exist). */
export async function tableColumns(db, table) {
  const rows = await db.select(`PRAGMA table_info("${table.replaceAll('"', '""')}")`, []);
  return new Set(rows.map((r) => r.name));
}

/** The column names of each of `tables` in one query (an empty set for a missing table). */
export async function columnsOfTables(db, tables) {
  const rows = await db.select(
    'SELECT m.name AS tbl, p.name AS col FROM sqlite_master m, pragma_table_info(m.name) p ' +
      "WHERE m.type IN ('table', 'view') AND m.name IN (SELECT value FROM json_each($1))",
    [JSON.stringify(tables)],
  );
  const byTable = new Map(tables.map((t) => [t, new Set()]));
  for (const { tbl, col } of rows) byTable.get(tbl)?.add(col);
  return byTable;
}
