// Developer tool: brings the SQLite file FILE to the current schema with the
// interface's own ensureSchema, through the SQL channel (build/vantrel-sql,
// or $VANTREL_SQL), and prints the resulting user_version.
//   node ui/scripts/ensureSchema.mjs FILE
import './nodeRawImports.mjs';

const file = process.argv[2];
if (!file) {
  console.error('usage : node ui/scripts/ensureSchema.mjs FICHIER');
  process.exit(2);
}

const { openChannelDb } = await import('./channelDriver.mjs');
const { ensureSchema } = await import('../src/core/db/schema.js');
const { readUserVersion } = await import('../src/core/db/migrationsRunner.js');
const { setDbLogger } = await import('../src/core/db/log.js');

// Only warnings and errors reach the terminal; stdout carries the version alone.
setDbLogger({
  info() {},
  warn: (scope, message, data) => console.error(`[${scope}] ${message}`, data ?? ''),
  error: (scope, err, data) => console.error(`[${scope}]`, err?.message ?? err, data ?? ''),
});

const db = await openChannelDb(file);
try {
  await ensureSchema(db);
  console.log(await readUserVersion(db));
} catch (err) {
  console.error(err?.message ?? String(err));
  process.exitCode = 1;
} finally {
  await db.end();
}
