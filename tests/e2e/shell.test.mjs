// The window shell in the real application under Xvfb with a window manager: decorations,
// the French menu and its "menu" event, minimise and the second launch, the plug-in scopes,
// the exit guard; and a backup file named on the command line.
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, makeHome } from './harness.mjs';

const run = promisify(execFile);
const APP_ID = 'fr.vantrel.tableaudebord';
const OBJECT_PATH = '/fr/vantrel/tableaudebord';

let wm;
before(() => {
  wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
});
after(() => {
  wm.kill('SIGTERM');
});

const invoke = (session, cmd, args = {}) =>
  session.run(
    (c, a) =>
      window.webkit.messageHandlers.ipc.postMessage({ cmd: c, args: a }).then((answer) => answer),
    cmd,
    args,
  );

const ready = async (session) => assert.equal(await session.ready(), 'ready');

async function waitUntil(check, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`jamais vu : ${what}`);
}

test('window, menu, second launch, plug-in scopes and exit guard', async () => {
  const home = makeHome();
  const statusFile = join(home.home, 'status');
  const session = await launch({ home, statusFile });
  try {
    await ready(session);
    const window = (cmd, args) => invoke(session, `plugin:window|${cmd}`, args);

    // Decorations are off after set-up.
    assert.deepEqual(await window('is_decorated'), { ok: true, value: false });

    // The menu as the desktop sees it on the bus, and one of its own items chosen.
    const { stdout: menus } = await run('gdbus', ['call', '--session', '--dest', APP_ID, '--object-path',
      `${OBJECT_PATH}/menus/menubar`, '--method', 'org.gtk.Menus.Start', '[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]']);
    for (const label of ['Vantrel', 'À propos de Vantrel', 'Quitter Vantrel', 'Édition', 'Tout sélectionner',
      'Affichage', 'Activer le mode plein écran', 'Fenêtre', 'Réduire', 'Zoom', 'Fermer la fenêtre', 'Aide',
      'J’ai besoin d’aide…']) {
      assert.ok(menus.includes(`'${label}'`), `libellé absent du menu : ${label}`);
    }
    await session.run(() => {
      window.__menuEvents = [];
      window.__vantrelEvents.listen('menu', ({ payload }) => window.__menuEvents.push(payload));
    });
    await run('gdbus', ['call', '--session', '--dest', APP_ID, '--object-path', OBJECT_PATH, '--method',
      'org.gtk.Actions.Activate', 'menu', '[<"help.about">]', '{}']);
    await session.waitFor(() => window.__menuEvents.length === 1 && window.__menuEvents[0] === 'help.about');

    // Minimised, then brought back by a second launch, which ends by itself.
    await window('minimize');
    await waitUntil(async () => (await window('is_minimized')).value === true, 'fenêtre réduite');
    const second = spawn(process.env.VANTREL_APP, ['./autre.vantrel'], {
      env: { ...process.env, ...home.env },
      stdio: 'ignore',
    });
    const secondStatus = await new Promise((resolve) => second.once('exit', (code) => resolve(code)));
    assert.equal(secondStatus, 0);
    await waitUntil(async () => {
      const [minimized, visible, focused] = await Promise.all(
        ['is_minimized', 'is_visible', 'is_focused'].map((c) => window(c)),
      );
      return minimized.value === false && visible.value === true && focused.value === true;
    }, 'fenêtre revenue, visible et active');

    // Plug-in scopes.
    writeFileSync(join(home.home, 'notes.txt'), 'bonjour');
    mkdirSync(join(home.home, '.ssh'));
    writeFileSync(join(home.home, '.ssh', 'id_ed25519'), 'secret');
    assert.deepEqual(await invoke(session, 'plugin:fs|read_text_file', { path: join(home.home, 'notes.txt') }),
      { ok: true, value: 'bonjour' });
    const secret = join(home.home, '.ssh', 'id_ed25519');
    assert.deepEqual(await invoke(session, 'plugin:fs|read_text_file', { path: secret }),
      { ok: false, error: `Chemin non autorisé : ${secret}` });
    assert.deepEqual(await invoke(session, 'plugin:fs|remove', { path: join(home.home, 'notes.txt') }),
      { ok: false, error: 'Command plugin:fs|remove not allowed by ACL' });
    for (const url of ['file:///etc/passwd', 'ftp://exemple.fr/x']) {
      assert.deepEqual(await invoke(session, 'plugin:opener|open_url', { url }),
        { ok: false, error: `Not allowed to open url ${url}` });
    }
    assert.deepEqual(await window('set_title', { title: 'x' }),
      { ok: false, error: 'Command plugin:window|set_title not allowed by ACL' });

    // The web inspector opens and closes on demand.
    assert.deepEqual(await invoke(session, 'toggle_devtools'), { ok: true, value: null });
    assert.deepEqual(await invoke(session, 'toggle_devtools'), { ok: true, value: null });
    assert.deepEqual(await invoke(session, 'place_browser_beside_app'), { ok: true, value: 'unsupported' });
    assert.deepEqual(await invoke(session, 'restore_app_window_frame'), { ok: true, value: false });

    // The exit guard: two exits held by the page (a piece of work that cannot be kept), then
    // the page destroys the window.
    await session.probe(({ timeSaved }) => {
      timeSaved.registerPendingGuard('travail', { pending: () => true, preserve: async () => false });
    });
    await session.run(() => {
      window.__closeRequests = 0;
      window.__vantrelEvents.listen('window:close-requested', () => { window.__closeRequests += 1; });
    });
    await invoke(session, 'plugin:process|exit', { code: 3 });
    await session.waitFor(() => window.__closeRequests === 1);
    await invoke(session, 'plugin:process|exit', { code: 5 });
    await session.waitFor(() => window.__closeRequests === 2);
    assert.deepEqual(await invoke(session, 'plugin:app|name'), { ok: true, value: 'Vantrel' });
    assert.equal(existsSync(statusFile), false);
    session.run(() => { window.webkit.messageHandlers.ipc.postMessage({ cmd: 'plugin:window|destroy', args: {} }); })
      .catch(() => {});
    await waitUntil(() => existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim() !== '', 'fin du programme');
    assert.equal(readFileSync(statusFile, 'utf8').trim(), '5');
  } finally {
    await session.close();
  }
});

test('a backup file named first on the command line asks before it is added; "Annuler" changes nothing', async () => {
  const home = makeHome();
  writeFileSync(join(home.home, 'x.vantrel'), 'sauvegarde');
  const session = await launch({ home, args: ['./x.vantrel'], cwd: home.home });
  try {
    await ready(session);
    const spacesBefore = await invoke(session, 'spaces_list');
    const dialog = await session.waitFor(() => {
      const card = [...document.querySelectorAll('.ep-modal')].find((m) => m.textContent.includes('Ouvrir cette sauvegarde'));
      return card && card.querySelector('.ep-modal-body, [class*="body"]')?.textContent;
    }, { timeout: 30000 });
    assert.match(dialog, /« x\.vantrel » sera ajoutée à vos écoles, sans toucher à celle qui est ouverte\./);
    await session.run(() => {
      const card = [...document.querySelectorAll('.ep-modal')].find((m) => m.textContent.includes('Ouvrir cette sauvegarde'));
      [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Annuler').click();
    });
    await session.waitFor(() => ![...document.querySelectorAll('.ep-modal-overlay.show')].some((m) => m.textContent.includes('Ouvrir cette sauvegarde')));
    assert.deepEqual(await invoke(session, 'spaces_list'), spacesBefore);
    assert.equal(await session.run(() => document.documentElement.dataset.boot), 'ready');
  } finally {
    await session.close();
  }
});
