// Small helpers shared by the action handlers of every area.
export { journalSearchText } from '../db/journalSearchText.js';

export const MISSING_ID = 'Missing id';
export const NOT_FOUND = 'Not found';
export const AI_DISABLED = 'Fonctionnalité IA désactivée';

/** The leading decimal integer of the value's text, else `fallback`. */
export function toInt(value, fallback = 0) {
  const n = Number.parseInt(String(value), 10);
  return Number.isNaN(n) ? fallback : n;
}

export function toText(value, fallback = '') {
  return value === null || value === undefined ? fallback : String(value).trim();
}

export function toBool(value) {
  return value === true || value === 1 || value === '1' || value === 'true';
}

export function parseJsonOr(text, fallback) {
  if (text === null || text === undefined || text === '') return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

/** A stored "YYYY-MM-DD HH:MM:SS" as "YYYY-MM-DDTHH:MM:SS"; null when empty or no valid time. */
export function toIsoTimestamp(value) {
  if (value === null || value === undefined || value === '') return null;
  const iso = String(value).replace(' ', 'T');
  return Number.isNaN(Date.parse(iso)) ? null : iso;
}

export function dateOnly(value) {
  const m = /^\d{4}-\d{2}-\d{2}/.exec(String(value ?? ''));
  return m ? m[0] : null;
}

/** The current UTC time as "YYYY-MM-DD HH:MM:SS", as SQLite's datetime('now') writes it. */
export function nowSqlUtc() {
  return new Date().toISOString().slice(0, 19).replace('T', ' ');
}

/** A handler deleting the row of `id` from `table` (also when there was none). */
export function deleteByIdHandler(table) {
  return async (db, args = {}) => {
    const id = toInt(args.id);
    if (!(id > 0)) return { ok: false, error: MISSING_ID };
    await db.execute(`DELETE FROM ${table} WHERE id = $1`, [id]);
    return { ok: true };
  };
}

/** A handler answering the listed columns of the row of `id`, mapped when `mapper` is given. */
export function getByIdHandler(table, columns, mapper) {
  return async (db, args = {}) => {
    const id = toInt(args.id);
    if (!(id > 0)) return { ok: false, error: MISSING_ID };
    const rows = await db.select(`SELECT ${columns.join(', ')} FROM ${table} WHERE id = $1 LIMIT 1`, [id]);
    if (!rows.length) return { ok: false, error: NOT_FOUND };
    return { ok: true, item: mapper ? mapper(rows[0]) : rows[0] };
  };
}

/**
 * One UPDATE of `table` setting the fields present in `args`, numbered $1…; the row's
 * id is the last parameter. Fields: {param, col, coerce, validate, extraSql, presence}.
 */
export function buildUpdate(table, fields, args, { id, idCol = 'id', presence = 'hasOwn', touchUpdatedAt, emptyError } = {}) {
  const source = args ?? {};
  const sets = [];
  const params = [];
  for (const field of fields) {
    const rule = field.presence ?? presence;
    const present = rule === 'hasOwn' ? Object.hasOwn(source, field.param) : source[field.param] !== undefined;
    if (!present) continue;
    const raw = source[field.param];
    if (field.validate) {
      const problem = field.validate(raw, source);
      if (problem) return { ok: false, error: problem };
    }
    const value = field.coerce ? field.coerce(raw) : raw;
    params.push(value);
    sets.push(`${field.col}=$${params.length}`);
    if (field.extraSql) {
      const extra = field.extraSql(value);
      if (extra) sets.push(...(Array.isArray(extra) ? extra : [extra]));
    }
  }
  if (!sets.length) return { ok: false, error: emptyError || 'Nothing to update' };
  if (touchUpdatedAt === 'sqlNow') sets.push("updated_at=datetime('now')");
  else if (touchUpdatedAt === 'isoParam') {
    params.push(nowSqlUtc());
    sets.push(`updated_at=$${params.length}`);
  }
  params.push(id);
  return { ok: true, sql: `UPDATE ${table} SET ${sets.join(', ')} WHERE ${idCol}=$${params.length}`, args: params };
}

const isBlank = (v) => v === null || v === undefined || v === '' || v === 0;

/** A record typed key by key from a row: {type: string|date|int|bool|json|…, col, fallback}. */
export function mapRow(row, spec) {
  const out = {};
  for (const [key, { type, col, fallback }] of Object.entries(spec)) {
    const value = row?.[col ?? key];
    if (type === 'string' || type === 'date') out[key] = isBlank(value) ? (fallback ?? null) : value;
    else if (type === 'int') out[key] = Number(value) | 0;
    else if (type === 'bool') out[key] = Boolean(value);
    else if (type === 'json') out[key] = parseJsonOr(value, fallback === undefined ? [] : fallback);
    else out[key] = value;
  }
  return out;
}

/** Parses JSON text columns in place: [target, source, fallback]; the source goes when renamed. */
export function parseJsonColumns(rows, columns) {
  for (const row of rows) {
    for (const [target, source, fallback] of columns) {
      row[target] = parseJsonOr(row[source], fallback === undefined ? [] : fallback);
      if (target !== source) delete row[source];
    }
  }
  return rows;
}
