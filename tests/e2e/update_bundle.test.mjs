// An interface update from start to finish in the real window: the HTTPS test server stands
// for the update site (and the product site), with a manifest announcing an urgent bundle
// made from the real built interface, a newer version and a marker in its page, signed by a
// key pair made here and trusted by the test variant alone. The start's check lays the bundle
// on trial and offers the restart; « Relancer maintenant » restarts the program into it, and
// the new page's health confirmation makes it the active bundle.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startHttpsServer } from '../support/peers/peers.mjs';
import { homeCommand, launch, makeHome, schoolDb, TEST_APP } from './harness.mjs';

const VERSION = '2.1.0';
const MARKER = `interface-${VERSION}-de-test`;
const BANNER = `v${VERSION} est prête — relancez pour l'appliquer.`;
const UPDATE_HOST = new URL(process.env.VANTREL_UPDATE_ORIGIN).hostname;
const PRODUCT_HOST = new URL(process.env.VANTREL_WEB_SERVICE_ORIGIN).hostname;

// The school of the home, made by the interface's schema, past its first run: an urgent
// update offered during the first run waits for the next start.
function schoolPastFirstRun(home) {
  schoolDb(homeCommand(home, 'spaces_active_db_path'), { first_run_completed: '1' });
}

// The built interface with the marker in its page, zipped and signed with a fresh key pair.
// Answers the archive's path and the Base64 of the signature and public-key files.
function signedBundle(work) {
  const tree = join(work, 'bundle');
  cpSync(process.env.VANTREL_UI_DIST, tree, { recursive: true });
  const index = join(tree, 'index.html');
  const page = readFileSync(index, 'utf8');
  assert.match(page, /<head>/);
  writeFileSync(index, page.replace('<head>', `<head><meta name="vantrel-bundle-marker" content="${MARKER}">`));
  const archive = join(work, `bundle-${VERSION}.zip`);
  execFileSync('zip', ['-q', '-r', '-X', archive, '.'], { cwd: tree });
  const keys = join(work, 'keys');
  mkdirSync(keys);
  const pub = join(keys, 'minisign.pub');
  const sec = join(keys, 'minisign.key');
  execFileSync('minisign', ['-G', '-f', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
  const sig = join(keys, 'bundle.minisig');
  execFileSync('minisign', ['-S', '-s', sec, '-m', archive, '-x', sig, '-t', `file:bundle-${VERSION}.zip`], { stdio: 'ignore' });
  const b64 = (file) => readFileSync(file).toString('base64');
  return { archive, signature: b64(sig), pubkey: b64(pub) };
}

describe('mise à jour de l’interface dans la vraie fenêtre', () => {
  let work;
  let server;
  let app;
  let home;
  let statePath;
  const state = () => JSON.parse(readFileSync(statePath, 'utf8'));
  // The requests the update site received (the product site shares the server).
  const updateRequests = () => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((r) => Object.entries(r.headers).some(([name, value]) => name.toLowerCase() === 'host' && value.split(':')[0] === UPDATE_HOST))
    .map((r) => `${r.method} ${r.path}`);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-update-'));
    home = makeHome();
    statePath = join(home.appData, 'ui', 'state.json');
    schoolPastFirstRun(home);
    const bundle = signedBundle(work);
    const manifest = {
      version: VERSION,
      urgent: true,
      min_engine: '2.0.0',
      url: `https://${UPDATE_HOST}/ui/bundle-${VERSION}.zip`,
      signature: bundle.signature,
    };
    const routes = [
      // No newer executable: the interface channel is checked.
      { method: 'GET', path: '/latest.json', status: 204 },
      { method: 'GET', path: '/ui/latest-web.json', status: 200, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(manifest) },
      { method: 'GET', path: `/ui/bundle-${VERSION}.zip`, status: 200, headers: { 'Content-Type': 'application/zip' }, body_file: bundle.archive },
      ...['/admin/track-incident.php', '/admin/track-presence.php', '/admin/track-event.php', '/admin/track-usage.php']
        .map((path) => ({ method: 'POST', path, status: 204 })),
    ];
    writeFileSync(join(work, 'routes.json'), JSON.stringify(routes));
    server = await startHttpsServer({ work: join(work, 'peer'), routes: join(work, 'routes.json'), hosts: [UPDATE_HOST, PRODUCT_HOST] });
    const address = `127.0.0.1:${server.info.port}`;
    app = await launch({
      home,
      app: TEST_APP,
      env: {
        VANTREL_TEST_CA: server.info.ca,
        VANTREL_TEST_HOSTS: `${UPDATE_HOST}=${address},${PRODUCT_HOST}=${address}`,
        VANTREL_TEST_UPDATER_KEY: bundle.pubkey,
      },
    });
    assert.equal(await app.ready(), 'ready');
  });
  after(async () => {
    await app?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('la vérification du démarrage pose le bundle urgent à l’essai et propose la relance', async () => {
    const banner = await app.waitFor(() => document.querySelector('#updateBanner .update-banner-text')?.textContent, { timeout: 60000 });
    assert.equal(banner, BANNER);
    assert.equal(await app.run(() => document.getElementById('updateInstallBtn').textContent), 'Relancer maintenant');
    assert.deepEqual(state(), { active: null, trial: VERSION, trial_boots: 0 });
    assert.ok(existsSync(join(home.appData, 'ui', 'bundles', VERSION, 'index.html')));
    assert.equal(existsSync(join(home.appData, 'ui', 'staging')), false);
    assert.deepEqual(updateRequests(), ['GET /latest.json', 'GET /ui/latest-web.json', `GET /ui/bundle-${VERSION}.zip`]);
    // The page still runs the embedded interface until the restart.
    assert.equal(await app.run(() => document.querySelector('meta[name="vantrel-bundle-marker"]')), null);
  });

  it('« Relancer maintenant » relance dans le nouveau bundle, que « ota_healthy » rend actif', async () => {
    // The restart may take the page away before the driver hears back from it.
    await app.run(() => {
      setTimeout(() => document.getElementById('updateInstallBtn').click(), 0);
      return true;
    }).catch((error) => assert.match(String(error), /^Error: WebDriver /));
    await app.followRestart();
    assert.equal(await app.ready(), 'ready');
    const marker = await app.waitFor(() => document.querySelector('meta[name="vantrel-bundle-marker"]')?.content);
    assert.equal(marker, MARKER);
    const status = await app.probe(({ commands }) => commands.invokeCommand('ota_status', {}));
    assert.deepEqual([status.ui_version, status.engine_version, status.from_disk], [VERSION, '2.0.0', true]);
    // The new page's start confirms the bundle: it leaves its trial for good.
    const deadline = Date.now() + 30000;
    while (state().active !== VERSION && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(state(), { active: VERSION, trial: null, trial_boots: 0 });
    // The new interface is the newest one: no banner, and its check downloads nothing again.
    await app.probe(({ shellServices }) => shellServices.service('checkForAppUpdate')());
    assert.equal(await app.run(() => document.getElementById('updateBanner')), null);
    assert.equal(updateRequests().filter((r) => r.endsWith('.zip')).length, 1);
    assert.deepEqual(state(), { active: VERSION, trial: null, trial_boots: 0 });
  });
});
