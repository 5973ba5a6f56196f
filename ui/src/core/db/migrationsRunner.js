// Applies the versioned migrations above a database's mark, in ascending
// order, and moves the mark ("PRAGMA user_version") one step at a time; a
// plain migration's mark moves in the same transaction as its statements.
import { SCHEMA_VERSION } from './schemaVersion.js';
import { joinSqlStatements, splitSqlStatements } from './splitSql.js';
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


/** Groups the statements of a plain migration into calls: [{index, count, sql}]. */
export function plainMigrationCalls(statements) {
  const calls = [];
  for (let i = 0; i < statements.length; i += 1) {
    let end = i;
    if (LEGACY_ON.test(statements[i].trim())) {
      while (end + 1 < statements.length && !LEGACY_OFF.test(statements[end].trim())) end += 1;
    }
    calls.push({ index: i, count: end - i + 1, sql: joinSqlStatements(statements.slice(i, end + 1)) });
    i = end;
  }
  return calls;
}

// A plain migration commits together with its mark, so a crash can never leave
// its work done and the mark behind: a migration that is not idempotent (a time
// shift) would otherwise run twice.
// `passed`, the mark of migrations skipped just before, is set first in the same transaction.
const withMark = (sql, version, passed = null) =>
  `BEGIN;\n${passed === null ? '' : `PRAGMA user_version = ${passed};\n`}${sql}\nPRAGMA user_version = ${version};\nCOMMIT;`;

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

async function executeCall(db, sql, version, passed) {
  try {
    await db.execute(withMark(sql, version, passed), []);
  } catch (err) {
    await tryExecute(db, 'ROLLBACK');
    if (!DROPS_COLUMN.test(sql) || !DANGLING_TRIGGER.test(String(err?.message ?? err))) throw err;
    await executeAsideDanglingTriggers(db, sql, version, err);
  }
}

// After a failed migration (rolled back whole), replays its calls in growing prefixes, each
// in a transaction that is rolled back, to name the first call that fails. Null when none
// fails on its own (the failure came from the commit or the mark).
async function firstFailingCall(db, calls) {
  for (let end = 1; end <= calls.length; end += 1) {
    const prefix = calls.slice(0, end).map((c) => c.sql).join('\n');
    try {
      await db.execute(`BEGIN;\n${prefix}\nROLLBACK;`, []);
    } catch {
      await tryExecute(db, 'ROLLBACK');
      return calls[end - 1];
    }
  }
  return null;
}

// The whole migration and its mark go in one call, in one transaction: a page pays a round
// trip per call, and a crash or a failure leaves either all of it with the mark, or nothing.
async function runPlain(db, m, passed) {
  const statements = splitSqlStatements(m.sql);
  const calls = plainMigrationCalls(statements);
  if (!calls.length) {
    await setUserVersion(db, m.version);
    return;
  }
  try {
    await executeCall(db, calls.map((c) => c.sql).join('\n'), m.version, passed);
  } catch (err) {
    const failed = (await firstFailingCall(db, calls)) ?? calls[calls.length - 1];
    log.error(SCOPE, err, {
      detail: 'imperative migration failed — version NON bumpée, re-tentée au prochain boot (migration idempotente requise)',
      version: m.version,
      description: m.description,
      failedStatementIndex: failed.index,
      totalStatements: statements.length,
      failedSql: failed.sql.trim().slice(0, 200),
    });
    throw err;
  }
}

const isPlainUnconditional = (m) => !m.when && !m.batch;

// A run of plain migrations without a condition goes in one call, each in its own
// transaction with its mark, so that each stays all or nothing. Answers how many of them
// were applied: on a failure, the mark tells how far the call went, and the caller runs
// the migration that failed on its own (its failure report comes from there).
async function runPlainSequence(db, sequence, passed) {
  const sql = sequence
    .map((m, i) => withMark(joinSqlStatements(splitSqlStatements(m.sql)), m.version, i === 0 ? passed : null))
    .join('\n');
  try {
    await db.execute(sql, []);
    return sequence.length;
  } catch (err) {
    await tryExecute(db, 'ROLLBACK');
    let mark;
    try {
      mark = await readUserVersion(db);
    } catch {
      throw err;
    }
    return sequence.filter((m) => m.version <= mark).length;
  }
}

/**
 * Runs every migration above the initial mark; answers how many were applied
 * (skipped ones are not counted). The first failure stops the run.
 */
export async function runImperativeMigrations(db, initialVersion, migrations = IMPERATIVE_MIGRATIONS) {
  assertImperativeMigrations(migrations);
  const pending = migrations.filter((m) => m.version > initialVersion).sort((a, b) => a.version - b.version);
  let applied = 0;
  // The mark of the migrations skipped since the last one applied: a plain migration applied
  // next sets it in its own call before its statements; it is written alone before a batch
  // migration, before a failure is thrown, and at the end.
  let skippedMark = null;
  const logApplying = ({ version, description }) => log.info(SCOPE, 'applying', { version, description });
  try {
    for (let i = 0; i < pending.length; i += 1) {
      let end = i;
      while (end < pending.length && isPlainUnconditional(pending[end])) end += 1;
      if (end - i > 1) {
        const sequence = pending.slice(i, end);
        const done = await runPlainSequence(db, sequence, skippedMark);
        sequence.slice(0, done).forEach(logApplying);
        if (done > 0) skippedMark = null;
        applied += done;
        i += done;
        if (i === end) {
          i -= 1;
          continue;
        }
      }
      const m = pending[i];
      const { version, description } = m;
      if (m.when && !(await m.when(db))) {
        log.info(SCOPE, 'skipped (when=false)', { version, description });
        skippedMark = version;
        continue;
      }
      logApplying(m);
      if (m.batch) {
        if (skippedMark !== null) await setUserVersion(db, skippedMark);
        skippedMark = null;
        await runBatch(db, m);
        await setUserVersion(db, version);
      } else {
        await runPlain(db, m, skippedMark); // moves the mark with its statements
      }
      skippedMark = null;
      applied += 1;
    }
  } catch (err) {
    if (skippedMark !== null) await setUserVersion(db, skippedMark).catch(() => {});
    throw err;
  }
  if (skippedMark !== null) await setUserVersion(db, skippedMark);
  return applied;
}
