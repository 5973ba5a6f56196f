// Applies the versioned migrations above a database's mark, in ascending
// order, and moves the mark ("PRAGMA user_version") one step at a time; a
// plain migration's mark moves in the same transaction as its last statement.
import { SCHEMA_VERSION } from './schemaVersion.js';
import { splitSqlStatements } from './splitSql.js';
import { log } from './log.js';
import { IMPERATIVE_MIGRATIONS } from './migrations.js';
import { tryExecute } from './tryExecute.js';

const SCOPE = 'schema.imperative';

export async function readUserVersion(db) {
  const rows = await db.select('PRAGMA user_version', []);
  const v = rows?.[0]?.user_version;
  return v === undefined || v === null ? 0 : v;
}

export async function setUserVersion(db, version) {
  const parsed = Number.parseInt(String(version), 10);
  const n = Math.max(Number.isNaN(parsed) ? 0 : parsed, 0);
  await db.execute(`PRAGMA user_version = ${n}`, []);
}

/** Throws the first violation of the list rules. */
export function assertImperativeMigrations(migrations, schemaVersion = SCHEMA_VERSION) {
  const seen = new Map();
  for (const m of migrations) {
    const desc = JSON.stringify(String(m.description));
    const v = m.version;
    if (typeof v !== 'number' || !Number.isInteger(v) || v <= 0) {
      throw new Error(
        `IMPERATIVE_MIGRATIONS: version invalide (${JSON.stringify(v)}) pour ${desc}. ` +
          'Chaque migration doit avoir un entier > 0 unique.',
      );
    }
    if (seen.has(v)) {
      throw new Error(
        `IMPERATIVE_MIGRATIONS: collision de version ${v} entre ${JSON.stringify(String(seen.get(v)))} et ${desc}. ` +
          'Deux migrations ne peuvent pas partager le même numéro (réexécution/saut imprévisible). ' +
          'Attribue un numéro unique > SCHEMA_VERSION et bump SCHEMA_VERSION.',
      );
    }
    if (v > schemaVersion) {
      throw new Error(
        `IMPERATIVE_MIGRATIONS: la migration ${desc} est en version ${v} > SCHEMA_VERSION (${schemaVersion}). ` +
          'Elle serait court-circuitée par le bump final user_version = SCHEMA_VERSION sur les bases neuves. ' +
          `Bump SCHEMA_VERSION à au moins ${v}.`,
      );
    }
    seen.set(v, m.description);
  }
}

async function runBatch(db, m) {
  const { version, description } = m;
  try {
    await db.execute(m.sql, []);
  } catch (err) {
    await tryExecute(db, 'ROLLBACK');
    await tryExecute(db, 'PRAGMA foreign_keys = ON');
    log.error(SCOPE, err, {
      detail: 'imperative migration (lot) failed — ROLLBACK tenté, version NON bumpée, re-tentée au prochain boot',
      version,
      description,
    });
    throw err;
  }
  if (m.when && (await m.when(db))) {
    await tryExecute(db, 'PRAGMA foreign_keys = ON');
    const err = new Error(
      `migration ${version} (${description}) : le lot a été accepté mais la base est inchangée — ` +
        "le pilote n'a-t-il exécuté que le premier statement ? Migration sans effet, version NON bumpée.",
    );
    log.error(SCOPE, err, { version, description });
    throw err;
  }
}

// Statements that must share one connection are sent as one call: a rename
// made under "PRAGMA legacy_alter_table = ON" travels with its pragmas, since
// the channel lends a pooled connection to each call.
const LEGACY_ON = /^PRAGMA\s+legacy_alter_table\s*=\s*(ON|1|TRUE)\s*;?$/i;
const LEGACY_OFF = /^PRAGMA\s+legacy_alter_table\s*=\s*(OFF|0|FALSE)\s*;?$/i;

const terminated = (statement) => (statement.trim().endsWith(';') ? statement.trim() : `${statement.trim()};`);

/** Groups the statements of a plain migration into calls: [{index, count, sql}]. */
export function plainMigrationCalls(statements) {
  const calls = [];
  for (let i = 0; i < statements.length; i += 1) {
    let end = i;
    if (LEGACY_ON.test(statements[i].trim())) {
      while (end + 1 < statements.length && !LEGACY_OFF.test(statements[end].trim())) end += 1;
    }
    calls.push({ index: i, count: end - i + 1, sql: statements.slice(i, end + 1).map(terminated).join('\n') });
    i = end;
  }
  return calls;
}

// The last call of a plain migration commits together with the mark, so a
// crash can never leave its work done and the mark behind: a migration that is
// not idempotent (a time shift) would otherwise run twice.
const withMark = (sql, version) => `BEGIN;\n${sql}\nPRAGMA user_version = ${version};\nCOMMIT;`;

// A column drop re-checks every trigger of the schema, whatever the legacy
// pragma, and fails on a trigger that names a table that no longer exists.
// Such a trigger is set aside for the drop and put back unchanged, in the same
// transaction; a trigger that names a missing column is never set aside.
const DANGLING_TRIGGER = /error in trigger ([^:\s]+): no such table/i;
const DROPS_COLUMN = /\bALTER\s+TABLE\b[\s\S]*\bDROP\s+(COLUMN\s+)?/i;

async function triggerDefinition(db, name) {
  const rows = await db.select("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = $1", [name]);
  return rows?.[0]?.sql ?? null;
}

async function executeAsideDanglingTriggers(db, sql, version, first) {
  const aside = new Map();
  let err = first;
  for (;;) {
    const name = DANGLING_TRIGGER.exec(String(err?.message ?? err))?.[1];
    const definition = name && !aside.has(name) ? await triggerDefinition(db, name) : null;
    if (!definition) throw err;
    aside.set(name, definition);
    const drops = [...aside.keys()].map((n) => `DROP TRIGGER IF EXISTS "${n.replaceAll('"', '""')}";`).join('\n');
    const restores = [...aside.values()].map((d) => `${d};`).join('\n');
    const body = `${drops}\n${sql}\n${restores}`;
    try {
      await db.execute(version === null ? `BEGIN;\n${body}\nCOMMIT;` : withMark(body, version), []);
      log.warn(SCOPE, 'déclencheurs orphelins mis de côté le temps de la suppression de colonne', { triggers: [...aside.keys()] });
      return;
    } catch (next) {
      await tryExecute(db, 'ROLLBACK');
      err = next;
    }
  }
}

async function executeCall(db, call, version) {
  const sql = version === null ? call.sql : withMark(call.sql, version);
  try {
    await db.execute(sql, []);
  } catch (err) {
    if (version !== null) await tryExecute(db, 'ROLLBACK');
    if (!DROPS_COLUMN.test(call.sql) || !DANGLING_TRIGGER.test(String(err?.message ?? err))) throw err;
    await executeAsideDanglingTriggers(db, call.sql, version, err);
  }
}

async function runPlain(db, m) {
  const statements = splitSqlStatements(m.sql);
  const calls = plainMigrationCalls(statements);
  for (let c = 0; c < calls.length; c += 1) {
    const call = calls[c];
    try {
      await executeCall(db, call, c === calls.length - 1 ? m.version : null);
    } catch (err) {
      log.error(SCOPE, err, {
        detail: 'imperative migration failed — version NON bumpée, re-tentée au prochain boot (migration idempotente requise)',
        version: m.version,
        description: m.description,
        failedStatementIndex: call.index,
        totalStatements: statements.length,
        failedSql: call.sql.trim().slice(0, 200),
      });
      throw err;
    }
  }
  if (!calls.length) await setUserVersion(db, m.version);
}

/**
 * Runs every migration above the initial mark; answers how many were applied
 * (skipped ones are not counted). The first failure stops the run.
 */
export async function runImperativeMigrations(db, initialVersion, migrations = IMPERATIVE_MIGRATIONS) {
  assertImperativeMigrations(migrations);
  const pending = migrations.filter((m) => m.version > initialVersion).sort((a, b) => a.version - b.version);
  let applied = 0;
  for (const m of pending) {
    const { version, description } = m;
    if (m.when && !(await m.when(db))) {
      log.info(SCOPE, 'skipped (when=false)', { version, description });
      await setUserVersion(db, version);
      continue;
    }
    log.info(SCOPE, 'applying', { version, description });
    if (m.batch) {
      await runBatch(db, m);
      await setUserVersion(db, version);
    } else {
      await runPlain(db, m); // moves the mark with its last statement
    }
    applied += 1;
  }
  return applied;
}
