// The start-up corrections write their settings with this upsert: on an existing key
// only the value changes (updated_at keeps its earlier value). The settings cache is
// left as it was.
const UPSERT_VALUE = 'INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value';

export async function putSettingValue(db, key, value) {
  await db.execute(UPSERT_VALUE, [key, String(value)]);
}

/** The value of a key read from the database itself (not through the cache), or null. */
export async function readSettingValue(db, key) {
  const rows = await db.select('SELECT value FROM settings WHERE key = $1 LIMIT 1', [key]);
  return rows.length ? rows[0].value : null;
}
