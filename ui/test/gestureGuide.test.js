import { afterEach, beforeEach, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const { registerGestureScene, gestureSceneById, gestureGuideHtml, startGestureGuides, resetGestureGuideSteps } = await import('../src/shared/kit/gestureGuide.js');

const STAGE = '<div class="mock"><button data-og="menu">Menu</button><button data-og="create">Créer</button><span data-og="copy">Copier</span></div>';
registerGestureScene({
  id: 'trois',
  theme: 'essai',
  label: 'Créer un code',
  stage: STAGE,
  steps: [
    { target: 'menu', caption: 'Ouvrez le menu', state: { panel: 'menu', open: true } },
    { target: 'create', caption: 'Créez le code', state: { panel: 'create' }, click: false },
    { target: 'copy', caption: 'Copiez-le', state: { open: false } },
  ],
});
registerGestureScene({ id: 'un', theme: 'essai', label: 'Coller', stage: STAGE, steps: [{ target: 'copy', caption: 'Collez le code' }] });

let reducedMotion = false;
window.matchMedia = (query) => ({ matches: reducedMotion && query === '(prefers-reduced-motion: reduce)', media: query, addEventListener() {}, removeEventListener() {} });

function mount(sceneId, fieldHtml = '<input id="code" type="text">') {
  document.body.innerHTML = `<div id="host">${gestureGuideHtml(sceneId, { field: 'code' })}</div>${fieldHtml}`;
  const host = document.getElementById('host');
  startGestureGuides(host);
  const guide = host.querySelector('.og-guide');
  const q = (s) => guide.querySelector(s);
  return {
    guide,
    stage: q('[data-og-stage]'),
    prev: q('[data-og-prev]'),
    next: q('[data-og-next]'),
    play: q('[data-og-play]'),
    dots: [...guide.querySelectorAll('[data-og-dot]')],
    caption: () => [q('[data-og-num]').textContent, q('[data-og-phase]').textContent, q('[data-og-text]').textContent],
    target: (name) => guide.querySelector(`[data-og="${name}"]`),
  };
}

beforeEach(() => {
  reducedMotion = false;
  resetGestureGuideSteps();
  mock.timers.enable({ apis: ['setTimeout'] });
});
afterEach(() => {
  document.body.innerHTML = '';
  mock.timers.reset();
});

test('the markup names the guide, its gestures and controls; an unknown scene gives no markup', () => {
  assert.equal(gestureGuideHtml('inconnue', { field: 'code' }), '');
  assert.equal(gestureSceneById('inconnue'), null);
  assert.equal(gestureSceneById('trois').label, 'Créer un code');
  const g = mount('trois');
  assert.equal(g.guide.className, 'og-guide og-theme-essai');
  assert.equal(g.guide.getAttribute('aria-label'), 'Créer un code, un geste à la fois');
  assert.equal(g.guide.dataset.ogField, 'code');
  assert.equal(g.guide.dataset.ogStarted, '1');
  assert.deepEqual(g.dots.map((d) => d.getAttribute('aria-label')), ['Geste 1 sur 3 : Ouvrez le menu', 'Geste 2 sur 3 : Créez le code', 'Geste 3 sur 3 : Copiez-le']);
  assert.deepEqual([g.prev.textContent, g.next.textContent, g.play.getAttribute('aria-label')], ['‹ Geste précédent', 'C’est fait ✓', 'Mettre en pause']);
  assert.deepEqual(g.caption(), ['1', 'Geste 1 sur 3', 'Ouvrez le menu']);
  assert.throws(() => registerGestureScene({ id: 'x', steps: [{ target: 'a', state: { 'Mauvaise clé': 1 } }] }), /Clé d’état de geste invalide/);
});

test('stepping writes the gesture state, marks the target and dots, and moves the focus', () => {
  const g = mount('trois');
  assert.equal(g.prev.disabled, true);
  assert.deepEqual([g.stage.dataset.panel, g.stage.dataset.open], ['menu', '1']);
  assert.ok(g.target('menu').classList.contains('is-hot'));
  g.next.click();
  assert.deepEqual(g.caption(), ['2', 'Geste 2 sur 3', 'Créez le code']);
  assert.deepEqual([g.stage.dataset.panel, g.stage.dataset.open], ['create', ''], 'keys a gesture does not mention are emptied');
  assert.deepEqual([g.target('menu').classList.contains('is-hot'), g.target('create').classList.contains('is-hot')], [false, true]);
  assert.deepEqual(g.dots.map((d) => d.classList.contains('is-on')), [true, true, false]);
  g.prev.focus();
  g.prev.click();
  assert.equal(g.prev.disabled, true);
  assert.equal(document.activeElement, g.guide.querySelector('[data-og-live]'), 'a control that became disabled hands the focus to the caption');
  g.dots[2].click();
  assert.equal(g.next.hidden, true);
  assert.equal(document.activeElement, document.getElementById('code'));
  assert.equal(g.stage.dataset.open, '');
});

test('the field to focus may be a container: its first control, else its first enabled button', () => {
  const cases = [
    ['<div id="code"><input type="hidden"><input type="file"><select id="want"></select></div>', 'want'],
    ['<div id="code"><input disabled><button disabled>a</button><button id="want">b</button></div>', 'want'],
    ['<input id="code" disabled><button id="other">x</button>', null],
  ];
  for (const [html, expected] of cases) {
    const g = mount('un', html);
    document.body.focus();
    g.dots[0].click();
    assert.equal(document.activeElement?.id || null, expected, html);
  }
});

test('a one-gesture scene: previous disabled, done hidden, choosing it focuses the field at once', () => {
  const g = mount('un');
  assert.equal(g.prev.disabled, true);
  assert.equal(g.next.hidden, true);
  g.dots[0].click();
  assert.equal(document.activeElement, document.getElementById('code'));
});

test('the loop moves the pointer, clicks, holds and starts again on the same gesture; click false shows no press', () => {
  const g = mount('trois');
  const pointer = g.guide.querySelector('[data-og-pointer]');
  const pressed = (name) => [g.stage.classList.contains('is-clicking'), g.target(name).classList.contains('is-pressed')];
  assert.equal(pointer.style.getPropertyValue('--og-x'), `${Math.round(640 * 0.86)}px`);
  assert.equal(pointer.style.getPropertyValue('--og-y'), `${Math.round(330 * 0.88)}px`);
  mock.timers.tick(700);
  assert.equal(pointer.style.getPropertyValue('--og-x'), '0px', 'on the target (happy-dom lays out nothing)');
  mock.timers.tick(959);
  assert.deepEqual(pressed('menu'), [false, false]);
  mock.timers.tick(1);
  assert.deepEqual(pressed('menu'), [true, true]);
  mock.timers.tick(1700 - 260);
  assert.deepEqual(pressed('menu'), [false, false], 'the loop starts again at rest');
  assert.equal(pointer.style.getPropertyValue('--og-x'), '550px');
  assert.deepEqual(g.caption()[0], '1', 'the loop never advances by itself');

  g.next.click();
  mock.timers.tick(700 + 960);
  assert.deepEqual(pressed('create'), [false, false]);
  assert.ok(g.target('create').classList.contains('is-hot'));
});

test('pause keeps the gesture with the pointer on its target; a removed guide stops its loop', () => {
  const g = mount('trois');
  g.play.click();
  assert.ok(g.guide.classList.contains('is-paused'));
  assert.equal(g.play.getAttribute('aria-label'), "Lire l'animation");
  assert.equal(g.guide.querySelector('[data-og-pointer]').style.getPropertyValue('--og-x'), '0px');
  mock.timers.tick(10000);
  assert.equal(g.stage.classList.contains('is-clicking'), false);
  g.play.click();
  assert.equal(g.guide.classList.contains('is-paused'), false);
  g.guide.remove();
  mock.timers.tick(700 + 960);
  assert.equal(g.stage.classList.contains('is-clicking'), false);
});

test('reduced motion starts paused; a re-rendered guide resumes on the gesture shown last until reset', () => {
  reducedMotion = true;
  let g = mount('trois');
  assert.ok(g.guide.classList.contains('is-paused'));
  g.next.click();
  g = mount('trois');
  assert.deepEqual(g.caption(), ['2', 'Geste 2 sur 3', 'Créez le code']);
  assert.equal(g.prev.disabled, false);
  startGestureGuides(document.body);
  assert.equal(document.querySelectorAll('.og-guide').length, 1);
  resetGestureGuideSteps();
  g = mount('trois');
  assert.equal(g.caption()[0], '1');
});
