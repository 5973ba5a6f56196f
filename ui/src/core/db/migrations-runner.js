// Applies the versioned migrations above a database's mark, in ascending
// order, and moves the mark ("PRAGMA user_version") one step at a time.
import { SCHEMA_VERSION } from './schema-version.js';
import { splitSqlStatements } from './split-sql.js';
import { log } from './log.js';
import { IMPERATIVE_MIGRATIONS } from './migrations.js';
import { tryExecute } from './try-execute.js';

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

async function runPlain(db, m) {
  const statements = splitSqlStatements(m.sql);
  for (let i = 0; i < statements.length; i += 1) {
    try {
      await db.execute(statements[i], []);
    } catch (err) {
      log.error(SCOPE, err, {
        detail: 'imperative migration failed — version NON bumpée, re-tentée au prochain boot (migration idempotente requise)',
        version: m.version,
        description: m.description,
        failedStatementIndex: i,
        totalStatements: statements.length,
        failedSql: statements[i].trim().slice(0, 200),
      });
      throw err;
    }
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
  for (const m of pending) {
    const { version, description } = m;
    if (m.when && !(await m.when(db))) {
      log.info(SCOPE, 'skipped (when=false)', { version, description });
      await setUserVersion(db, version);
      continue;
    }
    log.info(SCOPE, 'applying', { version, description });
    if (m.batch) await runBatch(db, m);
    else await runPlain(db, m);
    await setUserVersion(db, version);
    applied += 1;
  }
  return applied;
}
