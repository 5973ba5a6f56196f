// The settings in the real window: "À propos" from the native menu (in the centre, or as a
// modal above another window), the autosave on the school's real file, the signature's size
// checked before the file is read, and the usage block against the HTTPS test server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { after, before, describe, it } from 'node:test';

import { launchAgainstProductSite, makeHome } from './harness.mjs';

const ACCEPT = ['/admin/track-presence.php', '/admin/track-event.php', '/admin/track-usage.php'].map((path) => ({ method: 'POST', path, status: 204 }));

// A 1×1 PNG followed by padding up to `size` bytes (decoders stop at IEND).
function pngOfSize(size) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0]);
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.from([0, 200, 30, 30]))), chunk('IEND', Buffer.alloc(0))]);
  return Buffer.concat([png, Buffer.alloc(size - png.length)]);
}

describe('les réglages dans la vraie fenêtre', () => {
  let work;
  let server;
  let app;
  let home;
  let dbFile;
  const requests = (path) => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l)).filter((r) => r.path === path).map((r) => JSON.parse(r.body));
  const sql = (query) => execFileSync('sqlite3', [dbFile, query], { encoding: 'utf8' }).trim();
  const emitMenu = (id) => app.probe(({ native }, payload) => native.invoke('plugin:event|emit', { event: 'menu', payload }), id);
  async function arrived(path, count) {
    const deadline = Date.now() + 30000;
    while (requests(path).length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    return requests(path);
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-settings-'));
    home = makeHome();
    writeFileSync(join(home.home, 'signature-1mo.png'), pngOfSize(1048576));
    writeFileSync(join(home.home, 'signature-trop.png'), pngOfSize(1048577));
    ({ server, app, dbFile } = await launchAgainstProductSite({ work, routes: ACCEPT, home }));
  });
  after(async () => {
    await app?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('« À propos » montre l’aide avec la version et le crédit météo ; au-dessus d’une fenêtre, les réglages s’ouvrent en modale', async () => {
    await emitMenu('help.about');
    const about = await app.waitFor(() => {
      const panel = document.getElementById('settings-section-aide');
      const text = panel && !panel.hidden ? panel.querySelector('#helpAbout').textContent : '';
      return /Version 2\.0\.0/.test(text) && text;
    }, { timeout: 30000 });
    assert.match(about, /Météo de l'Accueil :/);
    assert.equal(await app.run(() => document.getElementById('settingsSectionTitle').textContent), 'Aide');

    await app.probe(({ shell }) => shell.switchTab('accueil', { waitForRender: true }));
    await app.waitFor(() => !document.querySelector('section#settingsOverlay'));
    await app.probe(({ kit }) => { kit.createModal({ id: 'autreFenetre', title: 'Autre fenêtre' }); });
    await emitMenu('help.about');
    const modal = await app.waitFor(() => {
      const overlay = document.querySelector('#settingsOverlay.ep-modal-overlay');
      const card = overlay?.querySelector('.ep-modal.settings-modal');
      const panel = card?.querySelector('.ep-modal-panel.is-active');
      return panel && /Version 2\.0\.0/.test(panel.textContent) && { tab: panel.dataset.tab, title: card.querySelector('.ep-modal-title').textContent };
    }, { timeout: 30000 });
    assert.deepEqual(modal, { tab: 'aide', title: 'Réglages' });
    assert.equal(await app.run(() => document.querySelector('.app').dataset.compactTab), 'accueil');
    await app.run(async () => {
      document.querySelector('#settingsOverlay .ep-modal-close').click();
      await new Promise((r) => setTimeout(r, 200));
      document.querySelector('#autreFenetre .ep-modal-close').click();
    });
    await app.waitFor(() => !document.querySelector('#settingsOverlay.show') && !document.querySelector('#autreFenetre.show'));
  });

  it('le nom de l’école tapé puis une pause s’écrit une fois dans la base ; le statut donne l’heure', async () => {
    await app.probe(({ settingsSections }) => settingsSections.openSettingsSection('identite'));
    await app.waitFor(() => document.getElementById('settingsSectionTitle')?.textContent === 'Identité');
    await app.run(() => {
      const input = document.getElementById('cfgName');
      for (const value of ['École', 'École des Lilas']) {
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    const status = await app.waitFor(() => {
      const text = document.querySelector('.settings-workspace-footer [role="status"]').textContent;
      return text.startsWith('Enregistré à') && text;
    }, { timeout: 20000 });
    assert.match(status, /^Enregistré à \d\d:\d\d$/);
    assert.equal(sql("SELECT value FROM settings WHERE key = 'school_name'"), 'École des Lilas');
  });

  it('une échéance stockée « 5 » s’affiche et s’enregistre « 7 »', async () => {
    sql("INSERT INTO settings (key, value) VALUES ('task_default_deadline_days', '5') ON CONFLICT(key) DO UPDATE SET value = '5'");
    await app.probe(({ shell }) => shell.switchTab('accueil', { waitForRender: true }));
    await app.waitFor(() => !document.querySelector('section#settingsOverlay'));
    await app.probe(({ db, settingsSections }) => {
      db.clearSettingCache();
      return settingsSections.openSettingsSection('general');
    });
    await app.waitFor(() => document.getElementById('settingsSectionTitle')?.textContent === 'Préférences');
    assert.equal(await app.run(() => document.getElementById('setTaskDefaultDeadline').value), '7');
    await app.run(() => {
      const box = document.getElementById('setOpenPdfInApp');
      box.checked = !box.checked;
      box.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await app.waitFor(() => document.querySelector('.settings-workspace-footer [role="status"]').textContent.startsWith('Enregistré à'));
    assert.equal(sql("SELECT value FROM settings WHERE key = 'task_default_deadline_days'"), '7');
    assert.equal(await app.run(() => localStorage.getItem('vantrel:task_default_deadline_days')), '7');
  });

  it('une signature de 1 048 576 octets est acceptée ; un octet de plus est refusé sans être lu', async () => {
    const out = await app.probe(async ({ settingsDirection, native }, dir) => {
      const asked = [];
      const invoke = (cmd, args) => { asked.push(cmd); return native.invoke(cmd, args); };
      const ok = await settingsDirection.readSignatureFile(`${dir}/signature-1mo.png`, { invoke });
      const okAsked = [...asked];
      asked.length = 0;
      const refused = await settingsDirection.readSignatureFile(`${dir}/signature-trop.png`, { invoke });
      const toast = [...document.querySelectorAll('.vantrel-toast__message')].map((t) => t.textContent).at(-1);
      return { ok: ok && { w: ok.w, h: ok.h, png: ok.data.startsWith('data:image/png;base64,') }, okAsked, refused, refusedAsked: asked, toast };
    }, home.home);
    assert.deepEqual(out.ok, { w: 1, h: 1, png: true });
    assert.deepEqual(out.okAsked, ['plugin:fs|stat', 'plugin:fs|read_file']);
    assert.equal(out.refused, null);
    assert.deepEqual(out.refusedAsked, ['plugin:fs|stat']);
    assert.equal(out.toast, 'Cette image est trop lourde (plus de 1 Mo). Choisissez une signature plus légère.');
  });

  it('« Voir ce qui est envoyé » montre ce que le serveur reçoit ensuite', async () => {
    await app.probe(async ({ db, settingsSections }) => {
      const handle = await db.initDb();
      const d = new Date(Date.now() - 8 * 86400000);
      await db.setSetting(handle, 'usage_report_last_sent', `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`);
      db.clearSettingCache();
      await settingsSections.openSettingsSection('donnees');
    });
    await app.waitFor(() => document.getElementById('settingsSectionTitle')?.textContent === 'Vos données');
    await app.run(() => document.getElementById('usagePreviewBtn').click());
    const shown = await app.waitFor(() => {
      const report = document.getElementById('usagePreviewReport')?.textContent;
      const signal = document.getElementById('usagePreviewSignal')?.textContent;
      return report && signal && { report: JSON.parse(report), signal: JSON.parse(signal), title: document.querySelector('#usageReportPreviewModal .ep-modal-title').textContent };
    });
    assert.equal(shown.title, 'Ce qui est envoyé');
    const before = { usage: requests('/admin/track-usage.php').length, presence: requests('/admin/track-presence.php').length };
    const sent = await app.probe(async ({ usage, presence, db }) => {
      await (await db.initDb()).execute("UPDATE settings SET value = '' WHERE key = 'presence_last_signal_at'", []);
      db.clearSettingCache();
      return { report: await usage.sendUsageReportIfDue(), signal: await presence.sendPresenceSignal('launch') };
    });
    assert.deepEqual(sent, { report: 'sent', signal: 'sent' });
    assert.deepEqual((await arrived('/admin/track-usage.php', before.usage + 1)).at(-1), shown.report);
    assert.deepEqual((await arrived('/admin/track-presence.php', before.presence + 1)).at(-1), shown.signal);
    await app.run(() => document.querySelector('#usageReportPreviewModal [data-usage="close"]').click());
  });

  it('bilan coupé depuis les réglages : au démarrage suivant aucun repère ne part, le signal part avec usage_stats false', async () => {
    await app.probe(({ settingsSections }) => settingsSections.openSettingsSection('donnees'));
    await app.waitFor(() => document.getElementById('settingsSectionTitle')?.textContent === 'Vos données');
    await app.run(() => document.getElementById('setUsageReport').click());
    const text = await app.waitFor(() => document.getElementById('usageStatus')?.textContent);
    assert.equal(text, "Bilan d'usage et repères techniques désactivés. Le signal de connexion continue de partir et transmet ce choix.");
    assert.equal(sql("SELECT value FROM settings WHERE key = 'usage_report_enabled'"), '0');
    sql("UPDATE settings SET value = '' WHERE key IN ('app_first_launch_sent', 'app_schema_version_sent')");
    const before = { events: requests('/admin/track-event.php').length, presence: requests('/admin/track-presence.php').length };
    assert.equal(await app.reload(), 'ready');
    const signals = await arrived('/admin/track-presence.php', before.presence + 1);
    assert.equal(signals.length, before.presence + 1);
    assert.equal(signals.at(-1).usage_stats, false);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(requests('/admin/track-event.php').length, before.events);
  });
});
