// Shared set-up of the schools suites: a page (happy-dom) with the frame's top bar, a real
// school file through the SQL channel, and the real native commands (Argon2, the credential
// store, the disk probe) through build/vantrel-cmd on a throw-away home.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Window } from 'happy-dom';

export const window = new Window({ url: 'vantrel://localhost/index.html' });
for (const name of ['window', 'document', 'CustomEvent', 'Event', 'KeyboardEvent', 'localStorage', 'sessionStorage', 'HTMLElement', 'navigator']) {
  Object.defineProperty(globalThis, name, { value: name === 'window' ? window : window[name], configurable: true, writable: true });
}
globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

export const { openSchool, rowsOf } = await import('../../../core/db/test/channelBridge.mjs');

const here = path.dirname(new URL(import.meta.url).pathname);
const buildDir = process.env.VANTREL_SQL ? path.dirname(process.env.VANTREL_SQL) : path.resolve(here, '../../../../../build');
export const VANTREL_CMD = process.env.VANTREL_CMD || path.join(buildDir, 'vantrel-cmd');

/** A throw-away home for the native commands; `bin` is put first on PATH. */
export function nativeHome() {
  const home = mkdtempSync(path.join(tmpdir(), 'vantrel-schools-'));
  const bin = path.join(home, 'bin');
  mkdirSync(bin);
  return {
    home,
    bin,
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'), PATH: `${bin}:${process.env.PATH}` },
    cleanup: () => rmSync(home, { recursive: true, force: true }),
  };
}

/** Writes an executable `name` in the home's bin folder. */
export function fakeProgram(home, name, script) {
  const file = path.join(home.bin, name);
  writeFileSync(file, `#!/bin/sh\n${script}\n`);
  chmodSync(file, 0o755);
}

/**
 * Runs one command as the application does (build/vantrel-cmd): answers its value, or
 * rejects with its error text, as the page bridge does. The arguments go through standard
 * input, so no secret appears on a command line.
 */
export function realCommand(home) {
  return (name, args = {}) => {
    const out = execFileSync(VANTREL_CMD, [name, '-'], { env: home.env, input: JSON.stringify(args), encoding: 'utf8' });
    const line = out.trim().split('\n').filter((l) => l.startsWith('{"ok"')).at(-1);
    const answer = JSON.parse(line);
    if (!answer.ok) throw String(answer.error);
    return answer.value ?? null;
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export async function until(fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value || Date.now() > end) return value;
    await sleep(10);
  }
}

/** The frame's page: the top bar, the padlock, and a body to draw in. */
export function framePage() {
  document.body.innerHTML = '<div id="appTopBar" class="app-top-bar"></div><header class="topbar-right"><button id="topbarLockBtn" hidden>🔒</button></header><main id="content"><input id="pageField"></main>';
  document.body.inert = false;
}

/** The texts of every toast on screen. */
export const toasts = () => [...document.querySelectorAll('.vantrel-toast')].map((t) => t.textContent);
