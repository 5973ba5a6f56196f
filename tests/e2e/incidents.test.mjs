// The incident journal in the real window: a crash record left by the previous run is
// replayed once into the school's journal, "Vos données" counts it, and "Effacer le journal"
// empties it. The product site is the HTTPS test server, so the automatic send stays local.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchAgainstProductSite, makeHome } from './harness.mjs';

const ACCEPT = ['/admin/track-incident.php', '/admin/track-presence.php', '/admin/track-event.php', '/admin/track-usage.php']
  .map((path) => ({ method: 'POST', path, status: 204 }));
const CRASH = { ts: '2026-03-01T17:00:00Z', message: 'index hors limites', location: 'src/ota/download.cpp:214:9', version: '2.0.0' };

describe('le journal d’incidents dans la vraie fenêtre', () => {
  let work;
  let server;
  let app;
  let home;
  let dbFile;
  const sql = (query) => execFileSync('sqlite3', [dbFile, query], { encoding: 'utf8' }).trim();
  const journal = () => JSON.parse(sql("SELECT value FROM settings WHERE key = 'incident_journal'") || '[]');
  const crashes = () => journal().filter((e) => e.context === 'natif.panic');

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-incidents-'));
    home = makeHome();
    mkdirSync(home.appData, { recursive: true });
    writeFileSync(join(home.appData, 'last-panic.json'), JSON.stringify(CRASH));
    ({ server, app, dbFile } = await launchAgainstProductSite({ work, routes: ACCEPT, home }));
  });
  after(async () => {
    await app?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('« last-panic.json » est rejoué une fois dans « incident_journal », même après un rechargement', async () => {
    await app.probe(({ incidents }) => incidents.whenIdle());
    assert.deepEqual(crashes().map((e) => [e.source, e.message, e.level]),
      [['natif', 'index hors limites (src/ota/download.cpp:214:9)', 'error']]);
    assert.equal(existsSync(join(home.appData, 'last-panic.json')), false);
    assert.equal(await app.reload(), 'ready');
    await app.probe(({ incidents }) => incidents.whenIdle());
    assert.equal(crashes().length, 1);
  });

  it('« Vos données » compte l’incident ; « Effacer le journal » le vide après confirmation', async () => {
    // Only the replayed crash stays, whatever the start may have logged besides; the logger's
    // hook is unplugged, so a warning of a start task finishing late on a loaded machine does
    // not join the count this case reads.
    await app.probe(async ({ incidents, logging }) => {
      logging.setLogListener(null);
      const kept = (await incidents.listIncidents()).filter((e) => e.context === 'natif.panic');
      await incidents.clearIncidents();
      for (const entry of kept) await incidents.recordIncident(entry);
      await incidents.whenIdle();
    });
    await app.probe(({ settingsSections }) => settingsSections.openSettingsSection('donnees'));
    const status = await app.waitFor(() => document.getElementById('incidentJournalStatus')?.textContent, { timeout: 30000 });
    assert.equal(status, '1 incident enregistré sur cet ordinateur.', JSON.stringify(journal().map((e) => [e.source, e.context, e.message])));
    await app.run(() => document.getElementById('incidentClear').click());
    await app.waitFor(() => [...document.querySelectorAll('.ep-modal-overlay button')].find((b) => b.textContent === 'Effacer'));
    await app.run(() => [...document.querySelectorAll('.ep-modal-overlay button')].find((b) => b.textContent === 'Effacer').click());
    const after = await app.waitFor(() => {
      const text = document.getElementById('incidentJournalStatus').textContent;
      return text.startsWith('Aucun') && { text, clear: document.getElementById('incidentClear').disabled };
    });
    assert.deepEqual(after, { text: "Aucun incident enregistré pour l'instant.", clear: true });
    await app.probe(({ incidents }) => incidents.whenIdle());
    assert.deepEqual(journal(), []);
  });
});
