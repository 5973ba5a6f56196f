import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const kit = await import('../src/shared/kit/index.js');
const { createModal, openWizard, promptText, confirmModal, choiceModal, toast, setMomentGate, dockCount } = kit;

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));
const press = (key, target = document) => {
  const e = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e;
};
const isOpen = (m) => m.overlay.classList.contains('show');

beforeEach(() => {
  document.body.innerHTML = '';
  setMomentGate(null);
});

test('modal options: placements, appearances and widths are checked', () => {
  const refusal = (opts) => {
    try {
      createModal({ id: 'w', ...opts }).close();
      return 'accepté';
    } catch (e) {
      assert.ok(e instanceof TypeError);
      return e.message;
    }
  };
  const cases = [
    [{ width: '720px' }, 'accepté'],
    [{ width: '40rem' }, 'accepté'],
    [{ width: 'min(900px, 92vw)' }, 'accepté'],
    [{ width: '80%' }, 'accepté'],
    [{ width: 'calc(100% - 2px)' }, 'Largeur de modale non autorisée : calc(100% - 2px)'],
    [{ width: '720px;color:red' }, 'Largeur de modale non autorisée : 720px;color:red'],
    [{ placement: 'left' }, 'Placement de modale inconnu'],
    [{ appearance: 'v3' }, 'Apparence de modale inconnue'],
    [{ appearance: 'workspace-v2', layout: 'sidebar', tabs: [{ id: 'a', label: 'A' }] }, 'Le bandeau latéral de modale n’est pas disponible en workspace-v2'],
    [{ placement: 'corner', tabs: [{ id: 'a', label: 'A' }] }, 'Le panneau flottant n’accepte pas d’onglets'],
  ];
  for (const [opts, expected] of cases) assert.equal(refusal(opts), expected, JSON.stringify(opts));
});

test('reopening a protected id fails; an unprotected one is replaced with its dock pill', async () => {
  const guarded = createModal({ id: 'x', title: 'Fiche', beforeClose: async () => true });
  assert.throws(() => createModal({ id: 'x' }), { message: 'modal_close_required' });
  assert.equal(await guarded.close(), true);
  const again = createModal({ id: 'x', title: 'Fiche', confirmClose: true });
  again.minimize();
  assert.equal(dockCount(), 1);
  const replaced = createModal({ id: 'x', title: 'Autre' });
  assert.equal(dockCount(), 0);
  assert.equal(document.querySelectorAll('#x').length, 1);
  assert.ok(isOpen(replaced));
});

test('Escape with two centred windows closes only the upper one', async () => {
  const lower = createModal({ id: 'bas' });
  const upper = createModal({ id: 'haut' });
  press('Escape');
  await tick();
  assert.equal(isOpen(upper), false);
  assert.equal(isOpen(lower), true);
  press('Escape');
  await tick();
  assert.equal(isOpen(lower), false);
});

test('a dirty window asks before discarding; Escape only dismisses the question', async () => {
  const closed = [];
  const m = createModal({ id: 'saisie', confirmClose: true, onClose: () => closed.push('saisie') });
  m.body.innerHTML = '<input class="input">';
  m.body.querySelector('input').dispatchEvent(new window.Event('input', { bubbles: true }));
  assert.equal(m.isDirty(), true);
  press('Escape');
  await tick();
  const question = m.card.querySelector('.ep-modal-discard');
  assert.ok(question);
  assert.equal(question.querySelector('.ep-modal-discard__title').textContent, 'Abandonner la saisie ?');
  assert.equal(question.querySelector('.ep-modal-discard__message').textContent, 'Les informations saisies dans cette fenêtre seront perdues.');
  assert.deepEqual([...question.querySelectorAll('button')].map((b) => b.textContent), ['Mettre de côté pour y revenir', 'Continuer la saisie', 'Abandonner']);
  press('Escape');
  await tick();
  assert.equal(m.card.querySelector('.ep-modal-discard'), null);
  assert.ok(isOpen(m));
  m.requestClose();
  await tick();
  m.card.querySelector('[data-discard="drop"]').click();
  await tick();
  assert.equal(isOpen(m), false);
  assert.deepEqual(closed, ['saisie']);
});

test('typing while a protected check runs keeps the window open', async () => {
  let answer;
  const m = createModal({ id: 'p', beforeClose: () => new Promise((r) => { answer = r; }) });
  const pending = m.requestClose();
  await tick();
  m.markDirty();
  answer(true);
  assert.equal(await pending, false);
  assert.ok(isOpen(m));
  // A failing check also keeps it; a clean true closes it.
  const failing = createModal({ id: 'q', beforeClose: async () => { throw new Error('non'); } });
  assert.equal(await failing.requestClose(), false);
  assert.ok(isOpen(failing));
});

test('a press begun in the card and released on the backdrop does not close', async () => {
  const m = createModal({ id: 'b' });
  m.card.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
  m.overlay.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  await tick();
  assert.ok(isOpen(m));
  m.overlay.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
  m.overlay.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  await tick();
  assert.equal(isOpen(m), false);
});

test('stowing puts a pill in the dock and restoring brings the window back on top', async () => {
  const m = createModal({ id: 's', title: 'Courrier', confirmClose: true });
  m.setDockStatus('Brouillon');
  assert.equal(m.minimize(), true);
  const pill = document.querySelector('#ep-modal-dock .ep-modal-dock__open');
  assert.equal(pill.getAttribute('aria-label'), 'Reprendre « Courrier »');
  assert.equal(document.querySelector('.ep-modal-dock__status').textContent, 'Brouillon');
  m.setCloseLocked(true);
  pill.click();
  assert.equal(m.isMinimized(), false);
  assert.equal(document.getElementById('ep-modal-dock'), null);
  assert.equal(document.body.lastElementChild, m.overlay);
  let blocked = 0;
  m.setCloseLocked(true, () => { blocked += 1; });
  assert.equal(m.minimize(), false);
  assert.equal(await m.requestClose(), false);
  assert.equal(blocked, 2);
});

test('a wizard whose finish rejects stays open and leaves its busy state', async () => {
  let reject;
  const seen = [];
  const w = openWizard({
    id: 'assistant',
    title: 'Assistant',
    steps: [
      { id: 'a', label: 'Compte', render: (p) => { p.textContent = 'A'; seen.push('render a'); } },
      { id: 'b', label: 'Dossiers', render: (p) => { p.textContent = 'B'; seen.push('render b'); }, onShow: () => seen.push('show b') },
    ],
    onFinish: () => new Promise((_, r) => { reject = r; }),
  });
  const caption = () => w.modal.card.querySelector('.ep-wizard-steps__caption').textContent;
  const next = w.modal.card.querySelector('.ep-wizard-next');
  assert.equal(caption(), 'Étape 1 sur 2 — Compte');
  assert.equal(next.textContent, 'Suivant →');
  assert.equal(w.modal.card.querySelector('.ep-wizard-prev').hidden, true);
  await w.next();
  assert.equal(caption(), 'Étape 2 sur 2 — Dossiers');
  assert.equal(next.textContent, 'Terminer');
  const finishing = w.next();
  await tick();
  assert.equal(w.isBusy(), true);
  assert.equal(next.textContent, 'Enregistrement en cours…');
  assert.equal(next.disabled, true);
  assert.equal(await w.modal.requestClose(), false);
  assert.equal(w.modal.card.querySelector('.ep-wizard-busy').textContent, "Impossible de fermer pendant l'enregistrement.");
  reject(new Error('serveur'));
  await assert.rejects(finishing, /serveur/);
  assert.equal(w.isBusy(), false);
  assert.equal(next.disabled, false);
  assert.equal(next.textContent, 'Terminer');
  assert.ok(isOpen(w.modal));
  await w.prev();
  await w.next();
  assert.deepEqual(seen, ['render a', 'render b', 'show b', 'show b']);
});

test('a fifth toast removes the oldest non-persistent one; persistent ones exceed the limit', () => {
  const messages = () => [...document.querySelectorAll('.vantrel-toast .vantrel-toast__message')].map((m) => m.textContent);
  toast.info('un', { duration: 0 });
  toast.success('deux');
  toast.warn('trois');
  toast.error('quatre');
  toast.info('cinq');
  assert.deepEqual(messages(), ['un', 'trois', 'quatre', 'cinq']);
  const el = document.querySelector('.vantrel-toast--warn');
  assert.equal(el.getAttribute('role'), 'alert');
  assert.equal(document.querySelectorAll('#vantrel-toast-styles').length, 1);
  document.body.innerHTML = '';
  for (const word of ['a', 'b', 'c', 'd', 'e']) toast.info(word, { duration: 0 });
  assert.deepEqual(messages(), ['a', 'b', 'c', 'd', 'e']);
});

test('a moment with celebrations off is a plain success toast without its detail', () => {
  setMomentGate(() => false);
  toast.moment('Bravo', { detail: 'Tout est rangé' });
  let el = document.querySelector('.vantrel-toast');
  assert.equal(el.className, 'vantrel-toast vantrel-toast--success');
  assert.equal(el.querySelector('.vantrel-toast__detail'), null);
  document.body.innerHTML = '';
  setMomentGate(() => { throw new Error('x'); });
  toast.moment('Bravo', { detail: 'Tout est rangé' });
  assert.equal(document.querySelector('.vantrel-toast--moment'), null);
  document.body.innerHTML = '';
  setMomentGate(() => true);
  toast.moment('Bravo', { detail: 'Tout est rangé' });
  el = document.querySelector('.vantrel-toast');
  assert.equal(el.className, 'vantrel-toast vantrel-toast--success vantrel-toast--moment');
  assert.equal(el.querySelector('.vantrel-toast__detail').textContent, 'Tout est rangé');
});

test('ready-made dialogs resolve once and remove their overlay', async () => {
  const asked = promptText({ title: 'Nom', validate: (v) => (v === 'x' ? 'Trop court' : null) });
  await tick(40);
  const input = document.querySelector('[id^="ep-prompt-modal-"] input');
  assert.equal(document.activeElement, input);
  input.value = '   ';
  press('Enter', input);
  assert.equal(await asked, null);
  assert.equal(document.querySelector('[id^="ep-prompt-modal-"]'), null);

  const named = promptText({ title: 'Nom', validate: (v) => (v === 'x' ? 'Trop court' : null) });
  const field = document.querySelector('[id^="ep-prompt-modal-"] input');
  field.value = ' x ';
  press('Enter', field);
  await tick();
  assert.equal(document.querySelector('.field__error').textContent, 'Trop court');
  field.value = ' Lina ';
  press('Enter', field);
  assert.equal(await named, 'Lina');

  const confirmed = confirmModal({ message: 'Supprimer ?', danger: true });
  const ok = [...document.querySelectorAll('.ep-modal-foot button')].at(-1);
  assert.equal(ok.className, 'btn danger');
  press('Escape');
  assert.equal(await confirmed, false);

  const choice = choiceModal({ message: 'Que faire ?', checkboxLabel: 'Retenir', choices: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }] });
  document.querySelector('.ep-modal-body input[type="checkbox"]').checked = true;
  document.querySelector('.ep-modal-foot [data-value="b"]').click();
  assert.deepEqual(await choice, { value: 'b', checked: true });
});

test('tabs: the active tab skips disabled ones, switching reports the new id', () => {
  const changes = [];
  const m = createModal({
    id: 't',
    tabs: [{ id: 'a', label: 'A', disabled: true }, { id: 'b', label: 'B' }, { id: 'c', label: 'C' }],
    activeTab: 'a',
    onTabChange: (id) => changes.push(id),
  });
  assert.equal(m.activeTab, 'b');
  assert.ok(m.getPanel('b').classList.contains('is-active'));
  m.card.querySelector('[data-tab="c"].ep-modal-tab').click();
  assert.deepEqual(changes, ['c']);
  assert.ok(m.getPanel('c').classList.contains('is-active'));
  assert.equal(m.getPanel('b').classList.contains('is-active'), false);
  m.setHeadTitle('Réglages avancés');
  assert.equal(m.card.querySelector('.ep-modal-tabs').hidden, true);
  m.setHeadTitle('');
  assert.equal(m.card.querySelector('.ep-modal-tabs').hidden, false);
});
