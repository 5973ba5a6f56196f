import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import '../scripts/nodeRawImports.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
globalThis.CustomEvent = window.CustomEvent;
const { provideServices, clearServices } = await import('../src/features/shell/services.js');
const requests = await import('../src/features/shell/composeRequests.js');
const { createSequenceWatcher } = await import('../src/features/shell/keyboard.js');
const { state } = await import('../src/core/state.js');

const toasts = () => [...document.querySelectorAll('.vantrel-toast__message')].map((t) => t.textContent);
const settle = () => new Promise((r) => setTimeout(r, 5));

test('compose requests: saved first, the second waits for the open compose, then opens with its notice', async () => {
  document.body.innerHTML = '';
  requests.resetComposeRequests();
  let open = false;
  const opened = [];
  const saved = [];
  provideServices({
    isComposeOpen: () => open,
    openCompose: async (mode, opts) => { open = true; opened.push([mode, opts.subject, opts.noQuote, opts.includeSignature]); },
    saveDraftDurable: async (draft) => { saved.push(draft); return { revision: saved.length }; },
  });
  assert.equal(await requests.handleComposeRequest({ opts: { to: 'Parents <p@x.fr>', subject: 'Un', initialText: 'a\nb' } }), 'opened');
  assert.equal(saved[0].body_html, 'a<br>b');
  assert.equal(await requests.handleComposeRequest({ opts: { to: 'Marie Durand <m.durand@x.fr>', subject: 'Deux' } }), 'queued');
  assert.equal(await requests.handleComposeRequest({ opts: { bcc: 'j@x.fr', subject: 'Trois' } }), 'queued');
  assert.equal(requests.queuedComposeCount(), 2);
  // While the compose stays open nothing more opens.
  assert.equal(await requests.openNextQueued(), false);
  open = false;
  await settle();
  assert.equal(await requests.openNextQueued(), true);
  assert.deepEqual(opened.map((o) => o[1]), ['Un', 'Deux']);
  assert.deepEqual(opened[1], ['new', 'Deux', true, true]);
  assert.ok(toasts().includes('Courrier suivant de la même démarche — pour Marie Durand (1 autre à suivre)'));
  open = false;
  await settle();
  await requests.openNextQueued();
  assert.ok(toasts().includes('Courrier suivant de la même démarche — pour j@x.fr'));
  // A request made while the folder changes is kept as a draft and does not open.
  open = false;
  await settle();
  const pending = requests.handleComposeRequest({ opts: { subject: 'Quatre', to: 'a@x.fr' } });
  state.folder = 'Archives';
  assert.equal(await pending, 'skipped');
  state.folder = 'INBOX';
  assert.equal(await requests.handleComposeRequest({ opts: { subject: 'Cinq' } }, { toOpen: false }), 'kept');
  assert.ok(toasts().includes('Courrier conservé sur cet ordinateur. Retrouvez-le dans Brouillons.'));
  assert.equal(opened.length, 3);
  // A failed save says so and reaches the caller.
  provideServices({ saveDraftDurable: async () => { throw new Error('disque plein'); } });
  await assert.rejects(requests.handleComposeRequest({ opts: { subject: 'Six' } }), /disque plein/);
  assert.ok(toasts().includes('Le courrier n’a pas pu être enregistré. Gardez Vantrel ouvert et réessayez.'));
  clearServices();
});

test('the typed sequence keeps the last seven keys, empties in a field, and never fires under the lock', () => {
  document.body.innerHTML = '<input id="f">';
  let fired = 0;
  let locked = false;
  const w = createSequenceWatcher({ onMatch: () => { fired += 1; }, isLocked: () => locked });
  const type = (text, target = document.body, extra = {}) => { for (const key of text) w.key({ key, target, ...extra }); };
  type('aaaxylofen');
  assert.equal(fired, 1);
  type('xylo');
  type('x', document.getElementById('f'));
  assert.equal(w.buffer(), '');
  type('fen');
  assert.equal(fired, 1);
  type('XYLOFEN');
  assert.equal(fired, 2);
  type('xylofen', document.body, { ctrlKey: true });
  assert.equal(fired, 2);
  locked = true;
  type('xylofen');
  assert.equal(fired, 2);
  assert.equal(w.buffer(), '');
});
