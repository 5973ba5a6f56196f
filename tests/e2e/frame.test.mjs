// The application frame in the real window: the splash, the boot marks, the tabs, the window
// title, the menus, the history, the typed developer sequence, the boot error screens and
// the close guard.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launch, makeHome } from './harness.mjs';

const TABS = ['accueil', 'mails', 'school', 'documents', 'pilotage', 'taches', 'journal', 'ressources', 'settings'];
const invoke = (session, cmd, args = {}) => session.run(
  (c, a) => window.webkit.messageHandlers.ipc.postMessage({ cmd: c, args: a }), cmd, args);
const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

describe('le cadre de l’application', () => {
  let app;
  before(async () => {
    app = await launch();
    assert.equal(await app.ready(), 'ready');
  });
  after(async () => app?.close());

  it('lève le splash sur l’accueil avec les neuf onglets et les marques dans l’ordre', async () => {
    const out = await app.probe(async ({ state }) => ({
      splash: document.querySelector('#splashMsg span')?.textContent ?? '',
      hiding: document.getElementById('appSplash').classList.contains('is-hiding'),
      // Lifted, the splash draws nothing more: its endless animations stand still.
      splashRunning: document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations === Infinity && a.effect.target?.closest?.('#appSplash')).length,
      tab: document.querySelector('.app').dataset.compactTab,
      stateTab: state.state.compactTab,
      tabs: [...new Set([...document.querySelectorAll('#compactTabsWrap [data-compact-tab]')].map((b) => b.dataset.compactTab))],
      marks: window.__dumpBootMarks().map((m) => m.name).filter((n) => ['app:start', 'db:open', 'schema:applied', 'first-render', 'user-ready'].includes(n)),
      title: document.title,
    }));
    assert.match(out.splash, /…$/);
    assert.equal(out.hiding, true);
    assert.equal(out.splashRunning, 0);
    assert.equal(out.tab, 'accueil');
    assert.equal(out.stateTab, 'accueil');
    assert.deepEqual([...out.tabs].sort(), [...TABS].sort());
    assert.deepEqual(out.marks, ['app:start', 'db:open', 'schema:applied', 'first-render', 'user-ready']);
    assert.equal(out.title, 'Vantrel');
    assert.deepEqual(await invoke(app, 'plugin:window|title'), { ok: true, value: 'Vantrel' });
  });

  it('deux clics rapides sur les onglets ne montrent que le second ; Précédent nomme la place', async () => {
    const out = await app.probe(async ({ state }) => {
      document.querySelector('#compactTabs [data-compact-tab="mails"]').click();
      document.querySelector('#compactTabs [data-compact-tab="school"]').click();
      await new Promise((r) => setTimeout(r, 400));
      const back = document.getElementById('navBackBtn');
      return { tab: state.state.compactTab, frame: document.querySelector('.app').dataset.compactTab,
        active: [...document.querySelectorAll('#compactTabs .is-active')].map((b) => b.dataset.compactTab),
        hasLeft: document.querySelector('.app').dataset.hasLeft, size: document.querySelector('.app').dataset.paneSize,
        backTitle: back.title, backDisabled: back.disabled };
    });
    assert.equal(out.tab, 'school');
    assert.equal(out.frame, 'school');
    assert.deepEqual(out.active, ['school']);
    assert.equal(out.hasLeft, '1');
    assert.equal(out.size, 'petit');
    assert.equal(out.backDisabled, false);
    assert.equal(out.backTitle, 'Précédent : accueil (Ctrl+[)');
    // One more place: Back names the pupils; Back then a new place disables Suivant.
    const nav = await app.probe(async ({ shell, state }) => {
      const pause = () => new Promise((r) => setTimeout(r, 300));
      await shell.switchTab('taches');
      await pause();
      const backTitle = document.getElementById('navBackBtn').title;
      await shell.navigateBack();
      await pause();
      const afterBack = { tab: state.state.compactTab, fwd: document.getElementById('navFwdBtn').title, fwdDisabled: document.getElementById('navFwdBtn').disabled };
      await shell.switchTab('journal');
      await pause();
      return { backTitle, afterBack, fwdDisabled: document.getElementById('navFwdBtn').disabled };
    });
    assert.deepEqual(nav, {
      backTitle: 'Précédent : Élèves (Ctrl+[)',
      afterBack: { tab: 'school', fwd: 'Suivant : taches (Ctrl+])', fwdDisabled: false },
      fwdDisabled: true,
    });
  });

  it('le surlignage glisse sous l’onglet actif, seulement quand l’onglet change, et s’efface sur l’accueil', async () => {
    const out = await app.probe(async ({ shell }) => {
      const strip = document.getElementById('compactTabs');
      const block = () => strip.querySelector(':scope > .qz-tabs-highlight');
      const frames = (n) => new Promise((r) => { const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : r()); step(n); });
      const look = (tab) => {
        const b = block();
        const t = strip.querySelector(`[data-compact-tab="${tab}"]`);
        const token = (name) => parseFloat(b.style.getPropertyValue(`--qz-tabs-highlight-${name}`));
        const box = b.getBoundingClientRect();
        const tb = t.getBoundingClientRect();
        return {
          placed: b.classList.contains('is-placed'), moving: b.classList.contains('is-moving'),
          dx: Math.abs(token('x') - t.offsetLeft), dw: Math.abs(token('width') - t.offsetWidth),
          selected: t.getAttribute('aria-selected'), ownBackground: getComputedStyle(t).backgroundColor,
          settledDx: Math.abs(box.left - tb.left),
        };
      };
      const steps = { count: strip.querySelectorAll('.qz-tabs-highlight').length };
      await shell.switchTab('mails');
      await frames(2);
      steps.mails = look('mails');
      // Coming from another tab, the switch to "mails" slides too: the next slide starts from
      // a block at rest, else it only retargets a move already marked.
      for (const until = performance.now() + 5000; block().classList.contains('is-moving') && performance.now() < until;) await frames(1);
      // The slide is followed through what the block went through, not through a count of
      // frames: a loaded machine may draw the whole slide before the next frame is seen.
      const classes = [];
      const classWatch = new MutationObserver((records) => records.forEach((r) => classes.push(r.target.className)));
      classWatch.observe(block(), { attributes: true, attributeFilter: ['class'] });
      const slid = [];
      const slideEnded = new Promise((resolve) => {
        const note = (e) => {
          if (e.target !== block() || e.propertyName !== 'transform') return;
          slid.push(e.type);
          if (e.type !== 'transitionrun') resolve();
        };
        for (const type of ['transitionrun', 'transitionend', 'transitioncancel']) block().addEventListener(type, note);
      });
      await shell.switchTab('journal');
      steps.journal = look('journal');
      await Promise.race([slideEnded, new Promise((r) => setTimeout(r, 10000))]);
      await frames(2);
      classWatch.disconnect();
      steps.journalClasses = classes.map((c) => c.split(/\s+/).includes('is-moving'));
      steps.journalSlide = slid;
      steps.journalSettled = look('journal');
      await shell.switchTab('accueil');
      await frames(2);
      steps.accueil = { placed: block().classList.contains('is-placed'), selected: [...strip.querySelectorAll('[aria-selected="true"]')].length };
      return steps;
    });
    assert.equal(out.count, 1);
    assert.equal(out.mails.placed, true);
    assert.ok(out.mails.dx <= 1 && out.mails.dw <= 1, JSON.stringify(out.mails));
    assert.equal(out.mails.selected, 'true');
    assert.equal(out.mails.ownBackground, 'rgba(0, 0, 0, 0)', 'the tab itself leaves its background to the highlight');
    assert.ok(out.journalClasses.includes(true), `a change of tab slides: ${JSON.stringify(out.journalClasses)}`);
    assert.deepEqual(out.journalSlide, ['transitionrun', 'transitionend'], 'the block slides to its new place');
    assert.ok(out.journal.dx <= 1, JSON.stringify(out.journal));
    assert.equal(out.journalSettled.moving, false, 'the moving mark goes once the slide ended');
    assert.ok(out.journalSettled.settledDx <= 1, JSON.stringify(out.journalSettled));
    assert.deepEqual(out.accueil, { placed: false, selected: 0 });
  });

  it('« À propos » du menu natif ouvre les réglages sur l’aide ; un id inconnu dit « aucun handler »', async () => {
    await invoke(app, 'plugin:event|emit', { event: 'menu', payload: 'help.about' });
    await app.waitFor(() => document.querySelector('.app').dataset.compactTab === 'settings'
      && document.getElementById('settingsSectionTitle')?.textContent === 'Aide');
    const out = await app.probe(async ({ state, menu, logging }) => {
      await menu.dispatchMenuAction('menu.inexistant');
      const last = logging.log.tail(5).find((r) => r.context === 'menu.dispatch');
      return { section: state.state.settingsSection, log: last && [last.level, last.message, last.extra?.id] };
    });
    assert.equal(out.section, 'aide');
    assert.deepEqual(out.log, ['warn', 'aucun handler', 'menu.inexistant']);
  });

  it('la séquence « xylofen » ouvre l’inspecteur une fois, jamais dans un champ ni sous l’écran verrouillé', async () => {
    const counts = await app.probe(async ({ commands, native, shellServices }) => {
      let calls = 0;
      commands.configureCommands({ invoke: (cmd, args) => { if (cmd === 'toggle_devtools') { calls += 1; return Promise.resolve(null); } return native.invoke(cmd, args); } });
      const type = (target) => { for (const key of 'xylofen') target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true })); };
      const out = {};
      type(document.body);
      out.outside = calls;
      const input = document.createElement('input');
      document.body.append(input);
      type(input);
      out.field = calls - out.outside;
      input.remove();
      shellServices.provideServices({ isScreenLocked: () => true });
      type(document.body);
      out.locked = calls - out.outside - out.field;
      shellServices.provideServices({ isScreenLocked: () => false });
      commands.configureCommands({ invoke: native.invoke });
      return out;
    });
    assert.deepEqual(counts, { outside: 1, field: 0, locked: 0 });
  });

  it('le titre de la fenêtre nomme l’école', async () => {
    await app.probe(async ({ db }) => {
      const handle = await db.initDb();
      await db.setSetting(handle, 'school_name', 'École des Tilleuls');
    });
    assert.equal(await app.reload(), 'ready');
    assert.deepEqual(await invoke(app, 'plugin:window|title'), { ok: true, value: 'École des Tilleuls — Vantrel' });
    const identity = await app.run(() => document.getElementById('topbarSchoolName').textContent);
    assert.equal(identity, 'École des Tilleuls');
  });

  it('une école « ambiguë » montre son écran avec « Réessayer »', async () => {
    const out = await app.probe(async ({ db, bootError }) => {
      const err = new db.AmbiguousActiveSpaceError('plusieurs_ecoles');
      bootError.showBootError(err, bootError.bootErrorTexts(err));
      const screen = document.getElementById('bootDbError');
      const o = { title: screen.querySelector('.boot-error-title').textContent, retry: Boolean(screen.querySelector('.boot-error-retry')) };
      screen.remove();
      return o;
    });
    assert.deepEqual(out, { title: "Vantrel n'a pas retrouvé quelle école ouvrir", retry: true });
  });

  it('une base écrite par une version plus récente montre son écran sans « Réessayer » et reste intacte', async () => {
    const file = await app.probe(async ({ db, native }) => {
      const handle = await db.initDb();
      await handle.execute('PRAGMA user_version = 40', []);
      await db.closeDb();
      return native.invoke('spaces_active_db_path', {});
    });
    const before = sha(file);
    assert.equal(await app.reload(), 'error');
    const out = await app.run(() => ({
      title: document.querySelector('#bootDbError .boot-error-title').textContent,
      retry: Boolean(document.querySelector('#bootDbError .boot-error-retry')),
      splash: document.getElementById('appSplash').classList.contains('is-hiding'),
    }));
    assert.deepEqual(out, { title: 'Vantrel est trop ancien pour ouvrir vos données', retry: false, splash: true });
    assert.equal(sha(file), before);
  });
});

async function exitStatus(statusFile) {
  const deadline = Date.now() + 30000;
  while (!(existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim()) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
  }
  return existsSync(statusFile) ? readFileSync(statusFile, 'utf8').trim() : null;
}

describe('la garde de fermeture', () => {
  it('sans travail en attente, la sortie termine le programme avec le code demandé', async () => {
    const home = makeHome();
    const statusFile = join(home.home, 'status');
    const app = await launch({ home, statusFile });
    try {
      assert.equal(await app.ready(), 'ready');
      invoke(app, 'plugin:process|exit', { code: 7 }).catch(() => {});
      assert.equal(await exitStatus(statusFile), '7');
    } finally {
      await app.close();
    }
  });

  it('attend un travail qui se conserve, garde la fenêtre sinon', async () => {
    const home = makeHome();
    const statusFile = join(home.home, 'status');
    const app = await launch({ home, statusFile });
    try {
      assert.equal(await app.ready(), 'ready');
      // A guard that cannot preserve: the window stays, with the notice.
      await app.probe(({ timeSaved }) => {
        window.__dropGuard = timeSaved.registerPendingGuard('essai', { pending: () => true, preserve: async () => false });
      });
      await invoke(app, 'plugin:process|exit', { code: 4 });
      const notice = await app.waitFor(() => [...document.querySelectorAll('.vantrel-toast__message')].map((t) => t.textContent).join('|'));
      assert.match(notice, /La sortie est annulée\. Un travail reste à conserver\./);
      assert.equal(existsSync(statusFile), false);
      // A guard that preserves: the window closes after it, with the kept code.
      await app.probe(({ timeSaved }) => {
        window.__dropGuard();
        let kept = false;
        timeSaved.registerPendingGuard('essai2', { pending: () => !kept, preserve: async () => { kept = true; return true; } });
      });
      invoke(app, 'plugin:process|exit', { code: 6 }).catch(() => {});
      assert.equal(await exitStatus(statusFile), '6');
    } finally {
      await app.close();
    }
  });
});
