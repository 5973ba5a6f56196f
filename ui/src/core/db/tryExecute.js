/** Executes a statement whose failure is not to stop the caller; answers whether it ran. */
export async function tryExecute(db, sql, values = []) {
  try {
    await db.execute(sql, values);
    return true;
  } catch {
    return false;
  }
}
