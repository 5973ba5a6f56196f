// Shared helpers of the database tests: real SQLite files in a temporary
// folder, opened through the SQL channel's line driver (build/vantrel-sql).
import '../../../../scripts/nodeRawImports.mjs';
import { mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openChannelDb } from '../../../../scripts/channelDriver.mjs';

export const schema = await import('../schema.js');
export const runner = await import('../migrationsRunner.js');
export const guard = await import('../schemaVersionGuard.js');
export const fts = await import('../mailsFts.js');
export const studentEntry = await import('../studentEntry.js');
export const schemaText = await import('../schemaText.js');
export const triggerText = await import('../triggerText.js');
export const settingsKeys = await import('../settingsKeys.js');
const { setDbLogger } = await import('../log.js');

/** A logger that keeps every line: {level, scope, message, data}. */
export function recordLogs() {
  const lines = [];
  setDbLogger({
    info: (scope, message, data) => lines.push({ level: 'info', scope, message, data }),
    warn: (scope, message, data) => lines.push({ level: 'warn', scope, message, data }),
    error: (scope, err, data) => lines.push({ level: 'error', scope, message: err?.message ?? String(err), data }),
  });
  return lines;
}

recordLogs(); // keep the test output quiet

export function tempFile(name = 'vantrel.db') {
  const dir = mkdtempSync(path.join(tmpdir(), 'vantrel-db-'));
  return { file: path.join(dir, name), cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Runs fn(db, file) on a fresh file opened through the channel. */
export async function withDb(fn, { file: given } = {}) {
  const temp = given ? null : tempFile();
  const file = given ?? temp.file;
  const db = await openChannelDb(file);
  try {
    return await fn(db, file);
  } finally {
    await db.end();
    temp?.cleanup();
  }
}

/** Runs fn(db) on a file already brought to the current schema. */
export async function withSchemaDb(fn) {
  return withDb(async (db, file) => {
    await schema.ensureSchema(db);
    return fn(db, file);
  });
}

/** The sqlite3 command-line tool, for set-up outside the channel and for dumps. */
export function sqlite3(file, sql) {
  return execFileSync('sqlite3', [file], { input: sql, encoding: 'utf8' });
}

export async function one(db, sql, values = []) {
  const rows = await db.select(sql, values);
  return rows[0];
}

export async function names(db, type) {
  const rows = await db.select('SELECT name FROM sqlite_master WHERE type = $1 ORDER BY name', [type]);
  return rows.map((r) => r.name);
}

/** The handle with every statement matching `pattern` failing with `message`. */
export function failingOn(db, pattern, message = 'injected failure') {
  const guardSql = (sql) => {
    if (pattern.test(sql)) throw new Error(message);
  };
  return {
    select: async (sql, values) => (guardSql(sql), db.select(sql, values)),
    execute: async (sql, values) => (guardSql(sql), db.execute(sql, values)),
  };
}
