// Gesture guides in the real web view: the stage is scaled to its frame and the pointer is
// placed on the target in stage units; reduced motion starts the guide paused; reaching the
// last gesture hands the focus to the form field.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

let session;
before(async () => {
  session = await launch();
  assert.equal(await session.ready(), 'ready');
});
after(async () => session?.close());

// Mounts a guide in a 340px column (the 640px stage must shrink) with a field after it.
const mount = (reduced) => session.probe(({ kit }, reducedMotion) => {
  kit.registerGestureScene({
    id: 'essai-e2e',
    theme: 'essai',
    label: 'Créer un code',
    stage: '<div class="mock-screen"><span class="mock-menu" data-og="menu">Menu</span><span class="mock-wide" data-og="create">Créer un mot de passe d’application</span></div>',
    steps: [
      { target: 'create', caption: 'Cliquez sur « Créer »', state: { panel: 'create' } },
      { target: 'menu', caption: 'Ouvrez le menu' },
      { target: 'menu', caption: 'Collez le code', click: false },
    ],
  });
  kit.resetGestureGuideSteps();
  document.getElementById('og-test')?.remove();
  const style = document.getElementById('og-test-style') ?? document.head.appendChild(Object.assign(document.createElement('style'), { id: 'og-test-style' }));
  style.textContent = '#og-test{width:340px}.mock-screen{position:relative;width:640px;height:330px}'
    + '.mock-menu{position:absolute;left:40px;top:30px;width:80px;height:24px}'
    + '.mock-wide{position:absolute;left:20px;top:180px;width:600px;height:40px}';
  const host = document.createElement('div');
  host.id = 'og-test';
  host.innerHTML = `${kit.gestureGuideHtml('essai-e2e', { field: 'og-field' })}<label>Code <input id="og-field" type="text"></label>`;
  document.body.append(host);
  const original = window.matchMedia;
  if (reducedMotion) window.matchMedia = (query) => ({ matches: query === '(prefers-reduced-motion: reduce)', media: query, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} });
  try {
    kit.startGestureGuides(host);
  } finally {
    window.matchMedia = original;
  }
  return true;
}, reduced);

// The pointer position the guide should use, measured on screen and converted to stage units.
const measure = () => session.run(() => {
  const guide = document.querySelector('#og-test .og-guide');
  const stage = guide.querySelector('[data-og-stage]');
  const frame = guide.querySelector('[data-og-frame]');
  const pointer = guide.querySelector('[data-og-pointer]');
  const target = stage.querySelector('.is-hot');
  const s = stage.getBoundingClientRect();
  const t = target.getBoundingClientRect();
  const k = 640 / s.width;
  return {
    paused: guide.classList.contains('is-paused'),
    frameWidth: frame.clientWidth,
    frameHeight: frame.getBoundingClientRect().height,
    stageWidth: s.width,
    expected: [Math.round((t.left - s.left + Math.min(t.width * 0.6, 110)) * k), Math.round((t.top - s.top + t.height * 0.55) * k)],
    written: [pointer.style.getPropertyValue('--og-x'), pointer.style.getPropertyValue('--og-y')],
    drawn: [pointer.getBoundingClientRect().left - s.left, pointer.getBoundingClientRect().top - s.top],
  };
});

test('with reduced motion the guide starts paused with the pointer on the target of the scaled stage', async () => {
  await mount(true);
  const m = await measure();
  assert.equal(m.paused, true);
  assert.ok(m.frameWidth > 0 && m.frameWidth < 640, `frame ${m.frameWidth}`);
  const scale = m.frameWidth / 640;
  assert.ok(Math.abs(m.stageWidth - 640 * scale) < 0.5, `stage drawn at ${m.stageWidth}`);
  assert.equal(m.frameHeight, Math.round(330 * scale));
  assert.deepEqual(m.written, m.expected.map((v) => `${v}px`));
  // 60% of the wide target is more than 110 screen pixels: the offset is capped there.
  assert.deepEqual(m.expected, [Math.round(20 + 110 / scale), Math.round(180 + 40 * 0.55)]);
  // Once the move has played, the arrow is drawn there, in screen pixels.
  await session.waitFor(() => {
    const guide = document.querySelector('#og-test .og-guide');
    const s = guide.querySelector('[data-og-stage]').getBoundingClientRect();
    const p = guide.querySelector('[data-og-pointer]').getBoundingClientRect();
    const x = parseFloat(guide.querySelector('[data-og-pointer]').style.getPropertyValue('--og-x'));
    return Math.abs(p.left - s.left - x * (s.width / 640)) < 1;
  });
});

test('without reduced motion the guide plays; stepping to the last gesture focuses the field', async () => {
  await mount(false);
  const out = await session.run(() => {
    const guide = document.querySelector('#og-test .og-guide');
    const next = guide.querySelector('[data-og-next]');
    const before = { paused: guide.classList.contains('is-paused'), prevDisabled: guide.querySelector('[data-og-prev]').disabled };
    next.focus();
    next.click();
    const middle = document.activeElement === next;
    next.click();
    return { ...before, middle, hidden: next.hidden, focus: document.activeElement?.id, phase: guide.querySelector('[data-og-phase]').textContent };
  });
  assert.deepEqual(out, { paused: false, prevDisabled: true, middle: true, hidden: true, focus: 'og-field', phase: 'Geste 3 sur 3' });
});
