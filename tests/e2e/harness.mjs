// Drives the real application in its real web view: WebKitWebDriver starts the program on a
// temporary home folder (with automation allowed through VANTREL_AUTOMATION) and the test
// talks WebDriver to it. The suites run under dbus-run-session and xvfb-run (see CTest).
//
// Running interface modules in the real web view: the bundle carries one entry under a
// stable name, "/assets/probe.js" (ui/src/dev/probe.js), that re-exports the interface's
// modules by area (native, commands, errors, logging, format, kit, brand, ...). A test calls
//
//   const out = await session.probe(async ({ kit, format }, arg) => { ... return value; }, arg);
//
// `fn` runs in the page with the probe's exports as first argument and the given arguments
// after it; its (awaited) JSON-serialisable result comes back to the test, and a thrown error
// rejects with its text. A later area that needs its modules in such tests adds one
// `export * as NAME from '...'` line to ui/src/dev/probe.js. `session.ready()` waits for the
// first page to finish its start ("ready" or "error"): the frame is up, or its error screen.
// `session.followRestart()` follows the program through a restart in place (see there).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { startHttpsServer } from '../support/peers/peers.mjs';

const APP = process.env.VANTREL_APP;
const DRIVER = process.env.VANTREL_WEBDRIVER || 'WebKitWebDriver';

function environOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
  } catch {
    return []; // gone already, or not ours to read
  }
}

// The processes started for one test home (the application and its web processes), found by
// the HOME of their environment.
function processesOfHome(home) {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry) && Number(entry) !== process.pid)
    .filter((entry) => environOf(entry).includes(`HOME=${home}`))
    .map(Number);
}

// The address of the automation server of the program started for a test home: the driver
// gives it to the program in its environment, which a restart in place keeps.
const INSPECTOR_SERVER = 'WEBKIT_INSPECTOR_SERVER=';
function automationAddressOfHome(home) {
  for (const pid of processesOfHome(home)) {
    const entry = environOf(pid).find((e) => e.startsWith(INSPECTOR_SERVER));
    if (entry) return entry.slice(INSPECTOR_SERVER.length);
  }
  return null;
}

// Waits for the processes of a test home to end, then ends those that are left.
async function endProcessesOfHome(home, graceMs = 5000) {
  const deadline = Date.now() + graceMs;
  while (processesOfHome(home).length && Date.now() < deadline) await sleep(100);
  for (const pid of processesOfHome(home)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
  while (processesOfHome(home).length && Date.now() < deadline + 2000) await sleep(50);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'vantrel-e2e-'));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  return { home, env: dirs, appData: join(dirs.XDG_DATA_HOME, 'fr.vantrel.tableaudebord') };
}

// A program command run on a test home by the command harness (vantrel-cmd beside the
// application), as the application runs it: answers its value, or throws its error.
export function homeCommand(home, name, args) {
  const cmd = join(dirname(APP ?? ''), 'vantrel-cmd');
  const out = execFileSync(cmd, [name, '-'], { env: { ...process.env, ...home.env }, input: JSON.stringify(args ?? {}), encoding: 'utf8' });
  const answer = JSON.parse(out.trim().split('\n').filter((l) => l.startsWith('{"ok"')).at(-1));
  if (!answer.ok) throw new Error(answer.error);
  return answer.value;
}

// A school database made by the interface's own schema, with its settings.
export function schoolDb(file, settings) {
  const ui = join(dirname(fileURLToPath(import.meta.url)), '../../ui');
  execFileSync(process.execPath, [join(ui, 'scripts/ensureSchema.mjs'), file], { env: process.env, encoding: 'utf8' });
  const rows = Object.entries(settings).map(([k, v]) => `INSERT OR REPLACE INTO settings(key, value) VALUES('${k}', '${v.replaceAll("'", "''")}');`);
  execFileSync('sqlite3', [file], { input: rows.join('\n') });
}

class Session {
  constructor(base, id, driver, home) {
    this.base = base;
    this.id = id;
    this.driver = driver;
    this.home = home;
    this.formerDrivers = [];
  }

  async command(method, path, body) {
    const response = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(data.value)}`);
    return data.value;
  }

  // Runs `fn` (a function or its source) in the page, awaiting a returned promise.
  async run(fn, ...args) {
    const source = typeof fn === 'function' ? fn.toString() : fn;
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${source})(...Array.from(arguments).slice(0, -1)))
        .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`;
    const out = await this.command('POST', '/execute/async', { script, args });
    if (!out.ok) throw new Error(out.error);
    return out.value;
  }

  // Runs `fn(probeExports, ...args)` in the page (see the top of this file).
  async probe(fn, ...args) {
    const source = typeof fn === 'function' ? fn.toString() : fn;
    return this.run(`async (...args) => {
      const probe = await import('/assets/probe.js');
      return (${source})(probe, ...args);
    }`, ...args);
  }

  // The start opens the school's database behind the splash: on a busy machine that takes a while.
  async ready() {
    return this.asideFirstRun(await this.waitFor(() => ['ready', 'error'].includes(document.documentElement.dataset.boot) && document.documentElement.dataset.boot,
      { timeout: 90000 }));
  }

  // A fresh home opens on the first run's card; a suite about something else (launched
  // without `firstRun`) has it put aside, the school left as it is.
  async asideFirstRun(stage) {
    if (stage !== 'ready' || this.keepFirstRun) return stage;
    await this.run(async () => {
      if (!document.getElementById('onboardingOverlay')?.classList.contains('is-open')) return;
      const { onboarding } = await import('/assets/probe.js');
      onboarding.hideOnboarding();
    });
    return stage;
  }

  // Reloads the page and waits for the new page's start to finish ("ready" or "error").
  async reload() {
    await this.run(() => { window.__oldPage = true; location.reload(); });
    return this.asideFirstRun(await this.waitFor(() => !window.__oldPage && ['ready', 'error'].includes(document.documentElement.dataset.boot)
      && document.documentElement.dataset.boot, { timeout: 90000 }));
  }

  // Follows the program through a restart in place (it replaces itself by exec, keeping its
  // process and its environment): once the old program's session is gone, a second driver
  // attaches to the new program's automation server, at the same address, and this session
  // talks to the new program from then on. The caller then waits for its page (ready()).
  async followRestart({ timeout = 90000 } = {}) {
    const address = this.home && automationAddressOfHome(this.home.home);
    if (!address) throw new Error('aucun serveur d’automatisation pour ce dossier personnel');
    const deadline = Date.now() + timeout;
    while (await this.run(() => true).then(() => true, () => false)) {
      if (Date.now() > deadline) throw new Error('le programme ne s’est pas relancé');
      await sleep(200);
    }
    const { driver, base } = await startDriver([`--target=${address}`], process.env);
    let opened;
    for (;;) {
      opened = await openSession(base, {}).catch((error) => ({ ok: false, value: String(error) }));
      if (opened.ok || Date.now() > deadline) break;
      await sleep(500);
    }
    if (!opened.ok) {
      driver.kill('SIGTERM');
      throw new Error(`session WebDriver refusée après la relance : ${JSON.stringify(opened.value)}`);
    }
    this.formerDrivers.push(this.driver);
    this.driver = driver;
    this.base = base;
    this.id = opened.value.sessionId;
  }

  // Waits until `fn` answers a truthy value in the page.
  async waitFor(fn, { timeout = 15000, interval = 100 } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    while (Date.now() < deadline) {
      try {
        last = await this.run(fn);
        if (last) return last;
      } catch (error) {
        last = error;
      }
      await sleep(interval);
    }
    throw new Error(`condition jamais remplie : ${fn} (dernier résultat : ${last})`);
  }

  async close() {
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' });
    } catch {
      // the driver may already be gone
    }
    for (const driver of [this.driver, ...this.formerDrivers]) {
      driver.kill('SIGTERM');
      await new Promise((resolve) => {
        if (driver.exitCode !== null) resolve();
        else driver.once('exit', resolve);
      });
    }
    if (this.home) {
      // The application may still be writing its caches: the home goes once it has ended.
      await endProcessesOfHome(this.home.home);
      rmSync(this.home.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  }
}

// Starts the application under WebKitWebDriver and opens a session on window "main".
// `home` (from makeHome) lets a test prepare files before the start; `cwd` is the program's
// working directory; with `statusFile`, the program's exit status is written there when it ends
// (the test must then make the program end by itself). `app` replaces the program: a suite that
// talks to test servers passes TEST_APP, the test variant (build/test/vantrel), which alone
// reads VANTREL_TEST_HOSTS and VANTREL_TEST_CA. `firstRun` keeps the first run's card of a
// fresh home open after the start (other suites have it put aside by ready()).
export const TEST_APP = process.env.VANTREL_TEST_APP;

export async function launch({ home = makeHome(), args = [], env = {}, cwd, statusFile, app = APP, firstRun = false } = {}) {
  if (!app) throw new Error('VANTREL_APP (or VANTREL_TEST_APP) must name the application to test');
  let binary = app;
  if (statusFile) {
    args = ['-c', '"$0" "$@"; echo $? > "$VANTREL_STATUS_FILE"', app, ...args];
    binary = '/bin/sh';
    env = { ...env, VANTREL_STATUS_FILE: statusFile };
  }
  const { driver, base } = await startDriver([], { ...process.env, ...home.env, ...env, VANTREL_AUTOMATION: '1' }, cwd);
  const opened = await openSession(base, { 'webkitgtk:browserOptions': { binary, args } });
  if (!opened.ok) {
    driver.kill('SIGTERM');
    throw new Error(`session WebDriver refusée : ${JSON.stringify(opened.value)}`);
  }
  const session = new Session(base, opened.value.sessionId, driver, home);
  session.keepFirstRun = firstRun;
  return session;
}

// A WebKitWebDriver on a free port, once it answers.
async function startDriver(extraArgs, env, cwd) {
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1', ...extraArgs], {
    env,
    stdio: ['ignore', 'inherit', 'inherit'],
    cwd,
  });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 10000;
  for (;;) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      driver.kill('SIGTERM');
      throw new Error('WebKitWebDriver ne répond pas');
    }
    await sleep(100);
  }
  return { driver, base };
}

async function openSession(base, capabilities) {
  const response = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ capabilities: { alwaysMatch: capabilities } }),
  });
  return { ok: response.ok, value: (await response.json()).value };
}

// The test variant against a fresh HTTPS test server that stands for the product site: the
// server answers `routes` (written to "routes.json" in `work`), the site's host goes to it,
// and the application's first page is ready. Answers {server, app, dbFile}: the caller stops
// both (the server is stopped here when the start fails).
export async function launchAgainstProductSite({ work, routes, home = makeHome() }) {
  const product = new URL(process.env.VANTREL_WEB_SERVICE_ORIGIN).hostname;
  writeFileSync(join(work, 'routes.json'), JSON.stringify(routes));
  const server = await startHttpsServer({ work: join(work, 'peer'), routes: join(work, 'routes.json'), hosts: [product] });
  try {
    const app = await launch({ home, app: TEST_APP, env: { VANTREL_TEST_CA: server.info.ca, VANTREL_TEST_HOSTS: `${product}=127.0.0.1:${server.info.port}` } });
    const stage = await app.ready();
    if (stage !== 'ready') throw new Error(`démarrage : ${stage}`);
    const dbFile = (await app.probe(async ({ db }) => (await db.initDb()).path)).replace(/^sqlite:/, '');
    return { server, app, dbFile };
  } catch (err) {
    await server.stop();
    throw err;
  }
}
