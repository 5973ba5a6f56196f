// The interface's database client in the real window: the opening of the active school
// with its incarnation stamps (valid only in this process), the setting aside of a
// damaged file, and the demonstration school kept offline.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launch } from './harness.mjs';

const GARBAGE = 'pas une base de données SQLite '.repeat(300);

// Runs in the page: keeps every database log line and every native call's name.
function instrument({ dbLog, commands, native }) {
  const seen = { logs: [], calls: [] };
  dbLog.setDbLogger({
    info: (scope, message, data) => seen.logs.push({ level: 'info', scope, message, data }),
    warn: (scope, message, data) => seen.logs.push({ level: 'warn', scope, message, data }),
    error: (scope, err, data) => seen.logs.push({ level: 'error', scope, message: String(err?.message ?? err), data }),
  });
  commands.configureCommands({
    invoke: (cmd, args) => {
      seen.calls.push(cmd);
      return native.invoke(cmd, args);
    },
  });
  window.__dbProbe = seen;
  return true;
}

describe('base de l’école active', () => {
  let app;
  before(async () => {
    app = await launch();
    await app.ready();
  });
  after(async () => app?.close());

  it('ouvre vantrel.db de l’espace actif une seule fois, à la version du schéma, avec une incarnation prête', async () => {
    // The frame opened the school at its start: the opening is watched from a fresh one,
    // closed and reopened in one go so that the frame's own timers (usage counters, settings)
    // cannot reopen it unwatched in between.
    await app.probe(instrument);
    const out = await app.probe(async ({ db, native }) => {
      await db.closeDb();
      const [a, b] = await Promise.all([db.initDb(), db.initDb()]);
      const seen = window.__dbProbe;
      const version = await a.select('PRAGMA user_version', []);
      return {
        same: a === b,
        path: a.path,
        expected: `sqlite:${await native.invoke('spaces_active_db_path', {})}`,
        loads: seen.calls.filter((c) => c === 'plugin:sql|load').length,
        schemaRuns: seen.logs.filter((l) => l.scope === 'schema.ensure' && l.message === 'start').length,
        openingWarnings: seen.logs.filter((l) => l.scope === 'db.init').map((l) => l.message),
        migrations: seen.calls.filter((c) => c.startsWith('migrate_')),
        version: version[0].user_version,
        incarnation: db.captureCurrentDb()?.appelIncarnation ?? null,
      };
    });
    assert.equal(out.same, true);
    assert.equal(out.path, out.expected);
    assert.match(out.path, /\/spaces\/[^/]+\/vantrel\.db$/);
    assert.equal(out.loads, 1);
    assert.equal(out.schemaRuns, 1);
    // The three one-off migrations ran natively, in order, without a failure.
    assert.deepEqual(out.migrations, ['migrate_absences_drop_mail_unique', 'migrate_mails_to_identity_key', 'migrate_mails_state_check']);
    assert.deepEqual(out.openingWarnings, []);
    assert.equal(out.version, 39);
    assert.ok(out.incarnation, 'incarnation prête attendue');
    assert.equal(out.incarnation.ready, true);
    assert.match(out.incarnation.seal, /^[0-9a-f]{64}$/);
    assert.match(out.incarnation.file, /^[0-9a-f]{16}:[0-9a-f]{16}$/);
  });

  it('le garde du repli historique lit le vrai registre et le vrai dossier des espaces', async () => {
    // One registered school whose database now exists under "spaces": never a fallback.
    const reason = await app.probe(({ db }) => db.checkHistoricalFallback());
    assert.equal(reason, 'base_dans_spaces');
  });

  it('garde l’école de démonstration hors ligne : aucune commande réseau n’atteint le pont', async () => {
    const out = await app.probe(async ({ db, commands, native }) => {
      const handle = await db.initDb();
      await db.setSetting(handle, 'showcase_seed', 'démo');
      db.clearSettingCache('showcase_seed');
      const reached = [];
      commands.configureCommands({
        invoke: (cmd, args) => {
          reached.push(cmd);
          return native.invoke(cmd, args);
        },
      });
      const refusals = {};
      for (const command of commands.GUARDED_COMMANDS) {
        try {
          await commands.invokeGuarded(command, {});
          refusals[command] = 'envoyée';
        } catch (err) {
          refusals[command] = err?.code === 'SHOWCASE_DB_OFFLINE' ? err.message : `autre : ${err?.message ?? err}`;
        }
      }
      await db.setSetting(handle, 'showcase_seed', '');
      db.clearSettingCache('showcase_seed');
      return { refusals, reached };
    });
    for (const [command, outcome] of Object.entries(out.refusals)) {
      if (command === 'imap_idle_stop') continue;
      assert.equal(outcome, 'Base de démonstration : aucun envoi réel, la messagerie reste hors ligne.', command);
    }
    // Only the settings read went to the bridge, and stopping IDLE.
    assert.deepEqual(out.reached.filter((cmd) => !cmd.startsWith('plugin:sql|')), ['imap_idle_stop']);
  });

  it('met de côté une base illisible, en recrée une neuve et le signale une fois', async () => {
    const file = await app.probe(async ({ db, native }) => {
      await db.closeDb();
      return native.invoke('spaces_active_db_path', {});
    });
    writeFileSync(file, GARBAGE);
    const out = await app.probe(async ({ db }) => {
      window.__dbProbe.logs.length = 0;
      const handle = await db.initDb();
      const version = await handle.select('PRAGMA user_version', []);
      const warned = window.__dbProbe.logs.filter((l) => l.message === 'DB corrompue mise en quarantaine, recreation').length;
      const first = await db.consumeQuarantineNotice();
      const second = await db.consumeQuarantineNotice();
      return { version: version[0].user_version, warned, first, second, ready: db.captureCurrentDb()?.appelIncarnation?.ready ?? null };
    });
    assert.equal(out.version, 39);
    assert.equal(out.warned, 1);
    assert.equal(out.ready, true);
    const kept = readdirSync(dirname(file)).filter((n) => /^vantrel\.db\.corrupt-\d+$/.test(n));
    assert.deepEqual(kept, [out.first.file]);
    assert.equal(readFileSync(`${dirname(file)}/${kept[0]}`, 'utf8'), GARBAGE);
    assert.ok(existsSync(file));
    assert.ok(Number.isInteger(out.first.at) && Math.abs(Date.now() - out.first.at) < 120000);
    assert.equal(out.second, null);
  });
});
