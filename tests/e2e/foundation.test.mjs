// The real window: first page from the embedded bundle, the page bridge, the policy header,
// the refusal of a changed inline script, and the asset protocol.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launch, makeHome } from './harness.mjs';

const DIST = process.env.VANTREL_UI_DIST;
const PNG_1x1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
);

function scriptHashes(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && /\.m?js$/.test(entry.name)) {
      const digest = createHash('sha256').update(readFileSync(join(entry.parentPath, entry.name))).digest('base64');
      out.push(`'sha256-${digest}'`);
    }
  }
  return out;
}

describe('fenêtre principale', () => {
  let app;
  let home;
  before(async () => {
    home = makeHome();
    const photos = join(home.appData, 'spaces', 'x', 'student_photos');
    mkdirSync(photos, { recursive: true });
    writeFileSync(join(photos, 'eleve.png'), PNG_1x1);
    writeFileSync(join(home.appData, 'spaces.json'), PNG_1x1); // an image, so only the scope can refuse it
    app = await launch({ home });
  });
  after(async () => app?.close());

  it('affiche la première page du bundle embarqué', async () => {
    assert.equal(await app.command('GET', '/url'), 'vantrel://localhost/index.html');
    // The frame replaces the splash: its home tab is shown.
    assert.equal(await app.ready(), 'ready');
    assert.equal(await app.run(() => document.querySelector('.app').dataset.compactTab), 'accueil');
    assert.equal(await app.run(() => window.__vantrelBoot.version), '2.0.0');
    const size = await app.run(() => [window.innerWidth, window.innerHeight, window.isSecureContext]);
    assert.deepEqual(size, [1280, 820, true]);
  });

  it('répond aux commandes par le pont de la page', async () => {
    const answers = await app.run(async () => {
      const ask = (cmd, args = {}) => window.webkit.messageHandlers.ipc.postMessage({ cmd, args });
      return {
        version: await ask('plugin:app|version'),
        acl: await ask('plugin:window|set_title', { title: 'x' }),
        unknown: await ask('commande_inconnue'),
      };
    });
    assert.deepEqual(answers.version, { ok: true, value: '2.0.0' });
    assert.deepEqual(answers.acl, { ok: false, error: 'Command plugin:window|set_title not allowed by ACL' });
    assert.deepEqual(answers.unknown, { ok: false, error: 'Command commande_inconnue not found' });
  });

  // Arguments nested deeper than the native side reads are refused with a clear text. (Beyond
  // some tens of thousands of levels the web view itself drops the message before it leaves the
  // page; the interface never builds such values.)
  it('refuse des arguments trop profonds et continue de répondre', async () => {
    const answers = await app.run(async () => {
      const ask = (cmd, args = {}) => window.webkit.messageHandlers.ipc.postMessage({ cmd, args });
      const nest = (depth) => {
        let v = [];
        for (let i = 0; i < depth; i += 1) v = [v];
        return v;
      };
      return {
        deep: await ask('plugin:app|version', { v: nest(20000) }),
        fine: await ask('plugin:app|version', { v: nest(400) }),
        after: await ask('plugin:app|version'),
      };
    });
    assert.deepEqual(answers.deep, {
      ok: false,
      error: "Message de commande invalide : JSON trop profond : plus de 512 niveaux d'imbrication",
    });
    assert.deepEqual(answers.fine, { ok: true, value: '2.0.0' });
    assert.deepEqual(answers.after, { ok: true, value: '2.0.0' });
  });

  it('sert index.html avec la politique de production et toutes les empreintes', async () => {
    const policy = await app.run(async () => (await fetch('/index.html')).headers.get('content-security-policy'));
    const scriptSrc = policy.split('; ').find((d) => d.startsWith('script-src '));
    assert.ok(scriptSrc.startsWith("script-src 'self' 'wasm-unsafe-eval' "), scriptSrc);
    for (const hash of scriptHashes(DIST)) assert.ok(scriptSrc.includes(hash), hash);
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    const inline = html.slice(html.indexOf('<script>') + 8, html.indexOf('</script>'));
    const inlineHash = `'sha256-${createHash('sha256').update(inline).digest('base64')}'`;
    assert.ok(scriptSrc.endsWith(inlineHash), 'the inline script hash comes last');
    assert.ok(policy.includes("style-src 'self' 'unsafe-inline'"));
  });

  it("refuse un script en ligne dont le texte a changé", async () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    const inline = html.slice(html.indexOf('<script>') + 8, html.indexOf('</script>'));
    const verdicts = await app.run(async (original) => {
      const attempt = (text) =>
        new Promise((resolve) => {
          window.__vantrelBoot = undefined;
          let refused = false;
          const onViolation = () => (refused = true);
          document.addEventListener('securitypolicyviolation', onViolation);
          const s = document.createElement('script');
          s.textContent = text;
          document.head.append(s);
          setTimeout(() => {
            document.removeEventListener('securitypolicyviolation', onViolation);
            resolve({ ran: window.__vantrelBoot !== undefined, refused });
          }, 200);
        });
      const same = await attempt(original);
      const changed = await attempt(original.replace("stage: 'page'", "stage: 'pagE'"));
      return { same, changed };
    }, inline);
    assert.deepEqual(verdicts.same, { ran: true, refused: false });
    assert.deepEqual(verdicts.changed, { ran: false, refused: true });
  });

  it('montre les photos par le protocole des assets et rien d’autre', async () => {
    const photo = join(home.appData, 'spaces', 'x', 'student_photos', 'eleve.png');
    const outside = join(home.appData, 'spaces.json');
    const missing = join(home.appData, 'spaces', 'x', 'student_photos', 'absente.png');
    const escape = join(home.appData, 'spaces', 'x', 'student_photos', '..', '..', '..', 'spaces.json');
    const results = await app.run(
      async (paths) => {
        const load = (path) =>
          new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve(`chargée ${img.naturalWidth}x${img.naturalHeight}`);
            img.onerror = () => resolve('refusée');
            img.src = 'asset://localhost/' + encodeURIComponent(path);
          });
        const out = [];
        for (const p of paths) out.push(await load(p));
        return out;
      },
      [photo, outside, missing, escape],
    );
    assert.deepEqual(results, ['chargée 1x1', 'refusée', 'refusée', 'refusée']);
  });
});
