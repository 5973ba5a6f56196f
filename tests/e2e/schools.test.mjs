// Two schools on a real home, the first one locked at launch: the real window opens on the
// lock screen with the disk banner behind it (a fake lsblk first on PATH answers "off"); a
// wrong PIN is refused, the right one lets in without leaving the PIN in session storage;
// "Changer d'école…" lists both schools and opening the other reloads onto its database.
// Nothing of the home (files, logs, databases) holds the planted PIN afterwards.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { homeCommand as command, launch, makeHome, schoolDb } from './harness.mjs';

const PIN = '482193';

function homeHolds(root, needle) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && readFileSync(p).includes(Buffer.from(needle))) found.push(p);
    }
  };
  walk(root);
  return found;
}

describe('écoles et verrou dans la vraie fenêtre', () => {
  let app;
  let home;
  let paths;
  let hash;
  before(async () => {
    home = makeHome();
    const bin = join(home.home, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'lsblk'), '#!/bin/sh\nprintf "disk\\npart ext4\\n"\n');
    chmodSync(join(bin, 'lsblk'), 0o755);
    const first = command(home, 'spaces_list').find((s) => s.is_active);
    const second = command(home, 'spaces_create', { name: 'École Curie', nameCustom: true });
    paths = { first: command(home, 'spaces_active_db_path') };
    command(home, 'spaces_switch', { id: second.id });
    paths.second = command(home, 'spaces_active_db_path');
    command(home, 'spaces_switch', { id: first.id });
    hash = command(home, 'pin_hash', { pin: PIN });
    schoolDb(paths.first, { school_name: 'École Jaurès', first_run_completed: '1', pin_enabled: '1', pin_hash: hash, pin_length: '6', lock_on_launch: '1' });
    schoolDb(paths.second, { school_name: 'École Curie', first_run_completed: '1' });
    app = await launch({ home, env: { PATH: `${bin}:${process.env.PATH}` } });
  });
  after(async () => app?.close());

  it('s’ouvre sur le verrou, le bandeau du disque derrière', async () => {
    const hint = await app.waitFor(() => document.querySelector('#lockScreenOverlay .lock-hint')?.textContent, { timeout: 90000 });
    assert.equal(hint, 'Saisissez votre code PIN');
    const page = await app.waitFor(() => {
      const stack = document.getElementById('securityBannerStack');
      if (!stack) return null;
      return {
        afterTopBar: document.getElementById('appTopBar').nextElementSibling === stack,
        disk: stack.querySelector('#diskEncryptionBanner')?.querySelector('.security-banner__title')?.textContent,
        dots: document.querySelectorAll('#lockScreenOverlay .lock-dot').length,
        boot: document.documentElement.dataset.boot,
      };
    });
    assert.deepEqual(page, { afterTopBar: true, disk: "Le disque de cet ordinateur n'est pas chiffré.", dots: 6, boot: page.boot });
    assert.notEqual(page.boot, 'ready', 'le démarrage attend le déverrouillage');
  });

  it('un faux PIN est refusé, le bon ouvre sans laisser le PIN en session', async () => {
    const press = (digits) => app.run((d) => {
      for (const x of d) document.querySelector(`#lockScreenOverlay [data-digit="${x}"]`).click();
      return true;
    }, digits);
    await press('000000');
    assert.equal(await app.waitFor(() => document.querySelector('#lockScreenOverlay .lock-error')?.textContent), 'Code incorrect');
    await app.waitFor(() => document.querySelectorAll('#lockScreenOverlay .lock-dot.is-filled').length === 0);
    await press(PIN);
    assert.equal(await app.ready(), 'ready');
    const out = await app.run(() => ({
      overlay: Boolean(document.getElementById('lockScreenOverlay')),
      verified: sessionStorage.getItem('verified_pin'),
      guard: sessionStorage.getItem('lock_guard'),
      padlock: document.getElementById('topbarLockBtn').hidden,
    }));
    assert.deepEqual(out, { overlay: false, verified: null, guard: hash, padlock: false });
  });

  it('« Changer d’école… » liste les deux écoles ; ouvrir l’autre recharge sur sa base', async () => {
    await app.run(() => window.dispatchEvent(new CustomEvent('app-menu-action', { detail: 'backup.open' })));
    const titles = await app.waitFor(() => {
      const cards = [...document.querySelectorAll('#saveManager .school-card__title')].map((t) => t.textContent);
      return cards.length === 2 && cards;
    });
    assert.deepEqual(titles, ['École Jaurès', 'École Curie']);
    await app.run(() => {
      window.__oldPage = true;
      [...document.querySelectorAll('#saveManager .school-card')].find((c) => c.textContent.includes('École Curie'))
        .querySelector('[data-action="open"]').click();
    });
    await app.waitFor(() => [...document.querySelectorAll('.ep-modal-overlay.show button')].some((b) => b.textContent === 'Ouvrir'
      && b.closest('.ep-modal-overlay').id !== 'saveManager'));
    await app.run(() => [...document.querySelectorAll('.ep-modal-overlay.show button')]
      .find((b) => b.textContent === 'Ouvrir' && b.closest('.ep-modal-overlay').id !== 'saveManager').click());
    await app.waitFor(() => !window.__oldPage && document.documentElement.dataset.boot === 'ready', { timeout: 90000 });
    const now = await app.probe(async ({ db }) => ({
      path: (await db.initDb()).path,
      name: await db.setting('school_name'),
      locked: Boolean(document.getElementById('lockScreenOverlay')),
    }));
    assert.deepEqual(now, { path: `sqlite:${paths.second}`, name: 'École Curie', locked: false });
  });

  it('aucun fichier de l’installation ne contient le PIN', async () => {
    assert.deepEqual(homeHolds(home.home, PIN), []);
  });
});
