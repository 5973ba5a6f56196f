// Animated gesture guides: a small mock-up of another program's screen on which a pointer
// shows, one gesture at a time, what to click; the user steps through the gestures and the
// form field waiting for the result gets the focus on the last one.
import { classNames, esc, requireKey } from './guards.js';
import { prefersReducedMotion } from './motion.js';

const POINTER_TRAVEL_MS = 700;
const CLICK_MS = 260;
const DEFAULT_HOLD_MS = 1700;
const DEFAULT_WIDTH = 640;
const DEFAULT_HEIGHT = 330;
const STATE_KEY = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;

const scenes = new Map();
const rememberedSteps = new Map();

/**
 * @typedef {object} GestureStep
 * @property {string} [caption] the gesture's sentence
 * @property {string} [target] the value of the stage element's data-og attribute that the pointer goes to; the stage's lower right corner when none matches
 * @property {Object<string, string|number|boolean|null|undefined>} [state] data-KEY attributes set on the stage during this gesture (keys in kebab-case; true is "1", false and null are empty)
 * @property {boolean} [click] false: the pointer goes there without clicking
 * @property {number} [hold=1700] milliseconds the gesture is held, counted from its click, before it plays again
 */
/**
 * @typedef {object} GestureScene
 * @property {string} id required, not blank
 * @property {GestureStep[]} steps at least one
 * @property {string} [label] the figure's accessible name
 * @property {string} [theme='default'] the "og-theme-THEME" class
 * @property {string} [stage=''] the mock-up's markup, built by the kit
 * @property {number} [width=640] the stage's width in pixels
 * @property {number} [height=330] the stage's height in pixels
 */
/** @param {GestureScene} scene */
export function registerGestureScene(scene) {
  const id = requireKey(scene?.id);
  if (!Array.isArray(scene.steps) || !scene.steps.length) throw new TypeError('Une scène de gestes attend au moins un geste');
  for (const step of scene.steps) {
    for (const key of Object.keys(step.state ?? {})) {
      if (!STATE_KEY.test(key)) throw new TypeError(`Clé d’état de geste invalide : ${key}`);
    }
  }
  scenes.set(id, scene);
  return scene;
}

export function gestureSceneById(id) {
  return scenes.get(String(id)) ?? null;
}

export function resetGestureGuideSteps() {
  rememberedSteps.clear();
}

const phaseText = (n, total) => `Geste ${n} sur ${total}`;

const PAUSE_SVG = '<svg class="og-play__pause" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false"><rect x="4" y="3" width="3" height="10" rx="1"/><rect x="9" y="3" width="3" height="10" rx="1"/></svg>';
const PLAY_SVG = '<svg class="og-play__play" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false"><path d="M5 3.2v9.6a.6.6 0 0 0 .9.5l7.6-4.8a.6.6 0 0 0 0-1L5.9 2.7a.6.6 0 0 0-.9.5z"/></svg>';
const ARROW_SVG = '<svg class="og-pointer__arrow" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path d="M4 2.5v17l4.6-4.3 3 6.6 3-1.4-3-6.5 6.4-.3z"/></svg>';

/**
 * @typedef {object} GestureGuideHtmlOptions
 * @property {string} [field=''] id of the form field (or of its wrapper) that gets the focus on the last gesture
 */
/**
 * @param {string} sceneId a registered scene; '' for an unknown one
 * @param {GestureGuideHtmlOptions} [options]
 */
export function gestureGuideHtml(sceneId, { field = '' } = {}) {
  const scene = gestureSceneById(sceneId);
  if (!scene) return '';
  const total = scene.steps.length;
  const first = scene.steps[0];
  const dots = scene.steps.map((step, i) => `<button type="button" class="og-dot" data-og-dot="${i}" aria-label="${esc(`${phaseText(i + 1, total)} : ${step.caption ?? ''}`)}"></button>`).join('');
  return `<figure class="${classNames('og-guide', `og-theme-${scene.theme ?? 'default'}`)}" data-og-scene="${esc(scene.id)}" data-og-field="${esc(field)}" aria-label="${esc(`${scene.label ?? ''}, un geste à la fois`)}">`
    + '<figcaption class="og-caption"><span class="og-caption__num" data-og-num aria-hidden="true">1</span>'
    + `<div class="og-caption__live" data-og-live aria-live="polite" tabindex="-1"><span class="og-caption__phase" data-og-phase>${esc(phaseText(1, total))}</span>`
    + `<h4 class="og-caption__text" data-og-text>${esc(first.caption ?? '')}</h4></div></figcaption>`
    + '<div class="og-controls">'
    + '<button type="button" class="btn ghost btn-sm" data-og-prev>‹ Geste précédent</button>'
    + '<button type="button" class="btn primary btn-sm" data-og-next>C’est fait ✓</button>'
    + `<button type="button" class="btn ghost btn-sm og-play" data-og-play aria-label="Mettre en pause">${PAUSE_SVG}${PLAY_SVG}</button>`
    + `<span class="og-dots">${dots}</span></div>`
    + `<div class="og-frame" data-og-frame><div class="og-stage" data-og-stage>${scene.stage ?? ''}`
    + `<span class="og-pointer" data-og-pointer aria-hidden="true">${ARROW_SVG}<span class="og-pointer__ripple"></span></span></div></div>`
    + '</figure>';
}

const stateValue = (value) => (value === undefined || value === null || value === false ? '' : value === true ? '1' : String(value));

const FIELD_CONTROL = 'input:not([type="hidden"]):not([type="file"]):not([disabled]), textarea:not([disabled]), select:not([disabled])';

function fieldFocusTarget(field) {
  if (!field) return null;
  if (field.matches(FIELD_CONTROL)) return field;
  return field.querySelector(FIELD_CONTROL) ?? field.querySelector('button:not([disabled])');
}

function startGuide(figure, scene) {
  const doc = figure.ownerDocument;
  const view = doc.defaultView;
  const q = (selector) => figure.querySelector(selector);
  const frame = q('[data-og-frame]');
  const stage = q('[data-og-stage]');
  const pointer = q('[data-og-pointer]');
  const live = q('[data-og-live]');
  const prev = q('[data-og-prev]');
  const next = q('[data-og-next]');
  const play = q('[data-og-play]');
  const dots = [...figure.querySelectorAll('[data-og-dot]')];
  const steps = scene.steps;
  const width = Number(scene.width) || DEFAULT_WIDTH;
  const height = Number(scene.height) || DEFAULT_HEIGHT;
  const stateKeys = [...new Set(steps.flatMap((step) => Object.keys(step.state ?? {})))];

  let index = Math.min(steps.length - 1, Math.max(0, rememberedSteps.get(scene.id) ?? 0));
  let playing = !prefersReducedMotion(view);
  let onTarget = false;
  let timer = null;
  let frameRequest = null;
  const requestFrame = view.requestAnimationFrame?.bind(view) ?? ((fn) => globalThis.setTimeout(fn, 16));
  const cancelFrame = view.cancelAnimationFrame?.bind(view) ?? globalThis.clearTimeout;
  let observer = null;
  const disclosures = [];

  stage.style.setProperty('--og-stage-w', `${width}px`);
  stage.style.setProperty('--og-stage-h', `${height}px`);

  const cancel = () => {
    if (timer !== null) globalThis.clearTimeout(timer);
    timer = null;
  };
  const stop = () => {
    cancel();
    observer?.disconnect();
    observer = null;
    if (frameRequest !== null) cancelFrame(frameRequest);
    for (const details of disclosures.splice(0)) details.removeEventListener('toggle', scheduleFit);
  };
  // The one pending step of the guide; it does nothing once the guide has left the page.
  const later = (fn, ms) => {
    cancel();
    timer = globalThis.setTimeout(() => {
      timer = null;
      if (!figure.isConnected) stop();
      else fn();
    }, Math.max(0, ms));
  };

  const targetOf = (step) => [...stage.querySelectorAll('[data-og]')].find((el) => el.dataset.og === step.target) ?? null;

  function placePointer(target) {
    let x = width * 0.86;
    let y = height * 0.88;
    if (target) {
      const s = stage.getBoundingClientRect();
      const t = target.getBoundingClientRect();
      const toStage = s.width > 0 ? width / s.width : 1;
      x = (t.left - s.left + Math.min(t.width * 0.6, 110)) * toStage;
      y = (t.top - s.top + t.height * 0.55) * toStage;
    }
    pointer.style.setProperty('--og-x', `${Math.round(x)}px`);
    pointer.style.setProperty('--og-y', `${Math.round(y)}px`);
  }

  function show(atTarget) {
    const step = steps[index];
    for (const key of stateKeys) stage.setAttribute(`data-${key}`, stateValue(step.state?.[key]));
    stage.classList.remove('is-clicking');
    for (const el of stage.querySelectorAll('.is-hot, .is-pressed')) el.classList.remove('is-hot', 'is-pressed');
    const target = targetOf(step);
    target?.classList.add('is-hot');
    q('[data-og-num]').textContent = String(index + 1);
    q('[data-og-phase]').textContent = phaseText(index + 1, steps.length);
    q('[data-og-text]').textContent = step.caption ?? '';
    dots.forEach((dot, i) => {
      dot.classList.toggle('is-on', i <= index);
      if (i === index) dot.setAttribute('aria-current', 'step');
      else dot.removeAttribute('aria-current');
    });
    onTarget = atTarget;
    placePointer(atTarget ? target : null);
  }

  function clickTarget() {
    const step = steps[index];
    if (step.click === false) return;
    stage.classList.remove('is-clicking');
    void stage.offsetWidth; // restarts the ripple animation
    stage.classList.add('is-clicking');
    targetOf(step)?.classList.add('is-pressed');
  }

  function loop() {
    show(false);
    later(() => {
      onTarget = true;
      placePointer(targetOf(steps[index]));
      later(() => {
        clickTarget();
        later(loop, (steps[index].hold ?? DEFAULT_HOLD_MS) - CLICK_MS);
      }, POINTER_TRAVEL_MS + CLICK_MS);
    }, POINTER_TRAVEL_MS);
  }

  function run() {
    cancel();
    figure.classList.toggle('is-paused', !playing);
    play.setAttribute('aria-label', playing ? 'Mettre en pause' : "Lire l'animation");
    if (playing) loop();
    else show(true);
  }

  function updateButtons() {
    prev.disabled = index === 0;
    next.hidden = index === steps.length - 1;
  }

  function go(i) {
    const active = doc.activeElement;
    index = Math.min(steps.length - 1, Math.max(0, i));
    rememberedSteps.set(scene.id, index);
    updateButtons();
    run();
    const field = index === steps.length - 1 ? fieldFocusTarget(doc.getElementById(figure.dataset.ogField)) : null;
    if (field) field.focus();
    else if (active?.tagName === 'BUTTON' && figure.contains(active) && (active.disabled || active.hidden)) live.focus();
  }

  function fit() {
    const available = frame.clientWidth;
    if (!available) return;
    const scale = Math.min(1, available / width);
    stage.style.setProperty('--og-scale', String(scale));
    frame.style.setProperty('--og-frame-h', `${Math.round(height * scale)}px`);
  }

  function scheduleFit() {
    if (frameRequest !== null) return;
    frameRequest = requestFrame(() => {
      frameRequest = null;
      if (!figure.isConnected) return stop();
      fit();
      show(onTarget);
      return undefined;
    });
  }

  prev.addEventListener('click', () => go(index - 1));
  next.addEventListener('click', () => go(index + 1));
  for (const dot of dots) dot.addEventListener('click', () => go(Number(dot.dataset.ogDot)));
  play.addEventListener('click', () => {
    playing = !playing;
    run();
  });

  if (view.ResizeObserver) {
    observer = new view.ResizeObserver(scheduleFit);
    observer.observe(frame);
  }
  for (let el = figure.parentElement?.closest('details'); el; el = el.parentElement?.closest('details')) {
    el.addEventListener('toggle', scheduleFit);
    disclosures.push(el);
  }

  fit();
  updateButtons();
  run();
}

export function startGestureGuides(container) {
  for (const figure of container.querySelectorAll('.og-guide[data-og-scene]')) {
    if (figure.dataset.ogStarted === '1') continue;
    const scene = gestureSceneById(figure.dataset.ogScene);
    if (!scene) continue;
    figure.dataset.ogStarted = '1';
    startGuide(figure, scene);
  }
}
