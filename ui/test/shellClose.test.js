// The window's close guard while a mail is being sent: the "Envoi en cours" dialog, its
// wait that answers by itself, and the ways it leaves the window open.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import '../scripts/nodeRawImports.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
globalThis.CustomEvent = window.CustomEvent;
const { configureCommands } = await import('../src/core/commands.js');
const { provideServices, clearServices } = await import('../src/features/shell/services.js');
const { handleCloseRequest } = await import('../src/features/shell/closeGuard.js');

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));
const dialog = () => [...document.querySelectorAll('.ep-modal-overlay')].find((o) => o.querySelector('.ep-modal-title')?.textContent === 'Envoi en cours');
const buttons = () => [...(dialog()?.querySelectorAll('.ep-modal-foot button') ?? [])];
const button = (label) => buttons().find((b) => b.textContent === label);

// A sending mail that the test ends, with the listeners the guard left behind.
function sendingMail() {
  const mail = { sending: true, listeners: new Set() };
  provideServices({
    isMailSending: () => mail.sending,
    onLastSendEnded: (fn) => {
      mail.listeners.add(fn);
      return () => mail.listeners.delete(fn);
    },
  });
  mail.end = () => {
    mail.sending = false;
    for (const fn of [...mail.listeners]) fn();
  };
  return mail;
}

let destroyed;
beforeEach(() => {
  document.body.innerHTML = '';
  document.body.inert = false;
  clearServices();
  destroyed = 0;
  configureCommands({
    invoke: async (cmd) => {
      if (cmd !== 'plugin:window|destroy') throw new Error(`commande inattendue : ${cmd}`);
      destroyed += 1;
      return null;
    },
  });
});

test('nothing pending: the window closes at once, without a dialog', async () => {
  provideServices({ isMailSending: () => false });
  assert.equal(await handleCloseRequest(document), 'closed');
  assert.equal(destroyed, 1);
  assert.equal(dialog(), undefined);
});

test('"Attendre" keeps the dialog as "Envoi en cours…" until the last send ends, then closes', async () => {
  const mail = sendingMail();
  const run = handleCloseRequest(document);
  await tick();
  assert.deepEqual(buttons().map((b) => b.textContent), ['Quitter quand même', 'Attendre']);
  assert.match(dialog().querySelector('.ep-modal-message').textContent, /^Vantrel est en train d’envoyer un mail\./);
  // A second close request while the guard runs is ignored.
  assert.equal(await handleCloseRequest(document), 'ignored');
  button('Attendre').click();
  await tick(20);
  const busy = buttons().find((b) => b.classList.contains('is-busy'));
  assert.equal(busy?.textContent, 'Envoi en cours…');
  assert.ok(buttons().every((b) => b.disabled));
  assert.ok(dialog(), 'the dialog stays while the send runs');
  assert.equal(destroyed, 0);
  mail.end();
  assert.equal(await run, 'closed');
  assert.equal(destroyed, 1);
  assert.equal(document.body.inert, true);
  assert.equal(dialog(), undefined);
});

test('closing the dialog, before or during the wait, keeps the window and stops listening', async () => {
  for (const during of [false, true]) {
    document.body.innerHTML = '';
    const mail = sendingMail();
    const run = handleCloseRequest(document);
    await tick();
    if (during) {
      button('Attendre').click();
      await tick(20);
      assert.equal(mail.listeners.size, 1);
    }
    dialog().querySelector('.ep-modal-close').click();
    assert.equal(await run, 'kept', `during=${during}`);
    await tick(20);
    assert.equal(mail.listeners.size, 0, `during=${during}`);
    mail.end();
    await tick(20);
    assert.equal(destroyed, 0, `during=${during}`);
  }
});

test('"Quitter quand même" closes while the send still runs; a send already over answers "Attendre" at once', async () => {
  sendingMail();
  let run = handleCloseRequest(document);
  await tick();
  button('Quitter quand même').click();
  assert.equal(await run, 'closed');
  assert.equal(destroyed, 1);

  document.body.inert = false;
  const mail = sendingMail();
  run = handleCloseRequest(document);
  await tick();
  mail.sending = false;  // the send ended before the choice, without a notice
  button('Attendre').click();
  assert.equal(await run, 'closed');
  assert.equal(destroyed, 2);
});

test('work that cannot be preserved after the wait keeps the window', async () => {
  const mail = sendingMail();
  provideServices({ isComposeOpen: () => true, preserveCompose: async () => false });
  const run = handleCloseRequest(document);
  await tick();
  button('Attendre').click();
  await tick(20);
  mail.end();
  assert.equal(await run, 'kept');
  assert.equal(destroyed, 0);
  assert.ok([...document.querySelectorAll('.vantrel-toast__message')].some((t) => t.textContent === 'La sortie est annulée. Un travail reste à conserver.'));
});
