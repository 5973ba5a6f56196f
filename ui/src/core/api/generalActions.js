// The generic actions: a health probe, the answers of the switched-off automatic
// analysis, and the reads and writes of the settings table.
import { clearSettingCache, settingText } from '../db/client.js';
import { withBusyRetry } from '../db/busyRetry.js';
import { AI_DISABLED } from './kit.js';

const aiDisabled = async () => ({ ok: false, error: AI_DISABLED });

async function settingsGet(db, args = {}) {
  const keys = Array.isArray(args.keys) ? args.keys.filter((k) => typeof k === 'string') : [];
  if (!keys.length) {
    const rows = await db.select('SELECT key, value FROM settings', []);
    return { ok: true, items: Object.fromEntries(rows.map((r) => [r.key, r.value])) };
  }
  const placeholders = keys.map((_, i) => `$${i + 1}`).join(', ');
  const rows = await db.select(`SELECT key, value FROM settings WHERE key IN (${placeholders})`, keys);
  const items = Object.fromEntries(keys.map((k) => [k, '']));
  for (const row of rows) items[row.key] = row.value;
  return { ok: true, items };
}

// All the entries in one statement: a failure writes none of them.
async function settingsSet(db, args = {}, phase = {}) {
  const { items } = args;
  if (!items || typeof items !== 'object' || Array.isArray(items)) return { ok: false, error: 'Missing items' };
  const entries = Object.entries(items).filter(([key]) => key !== '');
  if (!entries.length) return { ok: true };
  phase.phase = 'ordinary_write';
  const rows = entries.map((_, i) => `($${2 * i + 1}, $${2 * i + 2})`).join(', ');
  const values = entries.flatMap(([key, value]) => [key, settingText(value)]);
  await withBusyRetry(() =>
    db.execute(
      `INSERT INTO settings (key, value) VALUES ${rows} ` +
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
      values,
    ),
  );
  for (const [key] of entries) clearSettingCache(key);
  return { ok: true };
}

export const GENERAL_ACTION_HANDLERS = Object.freeze({
  health: async () => ({ ok: true, status: 'healthy', time: new Date().toISOString() }),
  ai_categorize_one: aiDisabled,
  ai_categorize_inbox: aiDisabled,
  ai_correct_compose: aiDisabled,
  ai_get_analysis: async () => ({ ok: true, analysis: null }),
  ai_set_urgency: aiDisabled,
  settings_get: settingsGet,
  settings_set: settingsSet,
});
