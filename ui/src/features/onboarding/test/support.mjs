// The page of the onboarding suites: the real page skeleton in happy-dom, a real school file
// through the SQL channel, and the HTTPS test server as the product's web service (the
// directory's direct fetch and the relay both reach it over node:https).
import { request } from 'node:https';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Window } from 'happy-dom';
import { startHttpsServer } from '../../../../../tests/support/peers/peers.mjs';

const PAGE = readFileSync(new URL('../../../../index.html', import.meta.url), 'utf8');
const bodyOf = (html) => html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));

export const window = new Window({ url: 'vantrel://localhost/index.html' });
for (const name of ['window', 'document', 'CustomEvent', 'Event', 'localStorage', 'sessionStorage', 'HTMLElement', 'MutationObserver', 'navigator']) {
  Object.defineProperty(globalThis, name, { value: name === 'window' ? window : window[name], configurable: true, writable: true });
}
globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

/** Puts the page skeleton back as the page loads it. */
export function resetPage() {
  window.document.body.innerHTML = bodyOf(PAGE);
  window.localStorage.clear();
  window.sessionStorage.clear();
}
resetPage();

export const { openSchool, rowsOf } = await import('../../../core/db/test/channelBridge.mjs');
const { configureProductService } = await import('../../../core/productService.js');
const { configureRelayFetch } = await import('../../../core/relayFetch.js');

/** The HTTPS test server with a routes file; `requests(path)` lists what it received. */
export async function startService() {
  const work = mkdtempSync(join(tmpdir(), 'vantrel-onb-'));
  const routesFile = join(work, 'routes.json');
  writeFileSync(routesFile, '[]');
  const server = await startHttpsServer({ work: join(work, 'peer'), routes: routesFile, hosts: ['127.0.0.1'] });
  const ca = readFileSync(server.info.ca);
  const fetchOver = (url, init = {}) => new Promise((resolve, reject) => {
    const req = request(url, { method: init.method ?? 'GET', headers: init.headers, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, ok: res.statusCode >= 200 && res.statusCode < 300, text: async () => text });
      });
    });
    req.on('error', (err) => reject(new TypeError(`Failed to fetch: ${err.message}`)));
    init.signal?.addEventListener('abort', () => req.destroy(new DOMException('aborted', 'AbortError')));
    req.end(init.body);
  });
  const origin = `https://127.0.0.1:${server.info.port}`;
  configureProductService({ origin, fetch: fetchOver, relayFetch: fetchOver });
  configureRelayFetch({ fetch: fetchOver, inDesktopShell: () => false, hosts: [] }, { reset: true });
  let stopped = false;
  return {
    origin,
    routes: (list) => writeFileSync(routesFile, JSON.stringify(list)),
    requests: (path) => {
      const lines = readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
      return path ? lines.filter((r) => r.path === path) : lines;
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      await server.stop();
    },
    async done() {
      await this.stop();
      rmSync(work, { recursive: true, force: true });
    },
  };
}

/** Waits until `check()` answers a truthy value (each turn lets the page's work run). */
export async function until(check, what = 'la condition attendue') {
  for (let i = 0; i < 400; i += 1) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`jamais vu : ${what}`);
}

export const $ = (id) => window.document.getElementById(id);
export const text = (id) => $(id)?.textContent.replace(/\s+/g, ' ').trim() ?? null;

/** Types into a field as the user would (value then an input event). */
export function type(id, value) {
  const el = $(id);
  el.focus();
  el.value = value;
  el.dispatchEvent(new window.Event('input', { bubbles: true }));
}
