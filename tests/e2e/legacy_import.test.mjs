// The legacy importer in the real window: a MariaDB test server holding an older
// installation's mail tables, imported through the function the page publishes for the web
// inspector into the empty school of a fresh home.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ChannelDriver } from '../../ui/scripts/channelDriver.mjs';
import { fillSchoolYear, makeLegacySource, schoolYearLines } from '../../ui/src/core/db/test/legacyFixture.mjs';
import { startMariaDb } from '../support/peers/peers.mjs';
import { launch } from './harness.mjs';

const PASSWORD = 'Pl@nt3d:e2e/secret';

describe('import de l’ancienne base du courrier', () => {
  let work;
  let server;
  let admin;
  let app;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-legacy-'));
    server = await startMariaDb({ work });
    admin = new ChannelDriver();
    const source = await makeLegacySource(admin, server.info.port, 'mail_client_ecole');
    await fillSchoolYear(source);
    await source.run(`CREATE USER 'directrice'@'127.0.0.1' IDENTIFIED BY '${PASSWORD}'`);
    await source.run("GRANT SELECT ON mail_client_ecole.* TO 'directrice'@'127.0.0.1'");
    app = await launch();
    await app.ready();
  });
  after(async () => {
    await app?.close();
    await admin?.end();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('copie les huit tables dans l’école vide, avec les lignes de progression dans l’ordre', async () => {
    const out = await app.probe(async ({ dbLog, native }, settings) => {
      const logged = [];
      dbLog.setDbLogger({
        info: (scope, message) => logged.push(`${scope}|${message}`),
        warn: (scope, message, data) => logged.push(`${scope}|${message}|${JSON.stringify(data ?? '')}`),
        error: (scope, err) => logged.push(`${scope}|${String(err?.message ?? err)}`),
      });
      const lines = [];
      await window.importLegacyMailDatabase(settings, (line) => lines.push(line));
      return { lines, logged, file: await native.invoke('spaces_active_db_path', {}) };
    }, { port: server.info.port, user: 'directrice', password: PASSWORD });

    assert.deepEqual(out.lines, schoolYearLines());
    assert.deepEqual(out.logged.filter((l) => l.startsWith('onde.import|')), out.lines.map((l) => `onde.import|${l}`));
    const sql = (query) => execFileSync('sqlite3', [out.file, query], { encoding: 'utf8' }).trim();
    assert.equal(sql('SELECT count(*) FROM mails'), '600');
    assert.equal(sql("SELECT count(*) FROM mails WHERE identity_key IS NULL OR identity_key = ''"), '0');
    assert.equal(sql('SELECT count(*) FROM attachments'), '300');
    assert.equal(sql("SELECT rowid FROM mails_fts WHERE mails_fts MATCH 'volcans'"), '421');
    assert.equal(sql('PRAGMA integrity_check'), 'ok');

    const journal = readFileSync(join(app.home.env.HOME, '.vantrel.log'), { encoding: 'utf8', flag: 'a+' });
    for (const text of [...out.logged, journal]) {
      assert.ok(!text.includes(PASSWORD) && !text.includes(encodeURIComponent(PASSWORD)), text);
    }
  });
  it('une transaction tenue par la page ne survit pas à un nouveau chargement de la page', async () => {
    const held = await app.probe(async ({ db, commands, native }) => {
      const school = await db.initDb();
      const handle = await commands.invokeCommand('plugin:sql|begin', { db: school.path });
      await commands.invokeCommand('plugin:sql|steps', { transaction: handle,
        statements: [{ query: "INSERT INTO tasks(title) VALUES ('jamais validée')", values: [] }] });
      return { handle, file: await native.invoke('spaces_active_db_path', {}) };
    });
    const writable = () => {
      try {
        execFileSync('sqlite3', [held.file, '.timeout 0', 'BEGIN IMMEDIATE; ROLLBACK;'], { stdio: 'pipe' });
        return true;
      } catch {
        return false;
      }
    };
    assert.equal(writable(), false);
    assert.equal(await app.reload(), 'ready');
    assert.equal(writable(), true);
    assert.equal(execFileSync('sqlite3', [held.file, "SELECT count(*) FROM tasks WHERE title = 'jamais validée'"],
      { encoding: 'utf8' }).trim(), '0');
    const after = await app.probe(async ({ commands }, handle) =>
      commands.invokeCommand('plugin:sql|commit', { transaction: handle }).then(() => 'validée', (e) => String(e?.message ?? e)),
    held.handle);
    assert.equal(after, `no transaction is held under handle ${held.handle}`);
  });
});
