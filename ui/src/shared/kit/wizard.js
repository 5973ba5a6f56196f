// The multi-step assistant: a stowable modal with a step bar, panels rendered on first show
// and a busy state while the finish runs.
import { esc } from './guards.js';
import { createModal } from './modal.js';
import { log } from '../../core/log/index.js';
import { normalizeError } from '../../core/errors.js';

const BUSY_LABEL = 'Enregistrement en cours…';
const BUSY_BLOCKED = "Impossible de fermer pendant l'enregistrement.";

export function stepCaption(index, steps) {
  const step = steps[index];
  if (steps.length === 1) return step?.label ?? '';
  const base = `Étape ${index + 1} sur ${steps.length}`;
  return step?.label ? `${base} — ${step.label}` : base;
}

/**
 * @typedef {object} WizardStep
 * @property {string} id
 * @property {string} [label] written in the step caption and the segment's title
 * @property {string} [nextLabel] this step's next button label, instead of nextLabel + " →"
 * @property {(panel: HTMLElement, ctx: object) => void} [render] fills the step's panel the first time it is shown
 * @property {(panel: HTMLElement, ctx: object) => void} [onShow] each time the step is shown
 * @property {(ctx: object) => boolean|void|Promise<boolean|void>} [validate] false keeps the assistant on this step
 */
/**
 * @typedef {object} WizardSecondaryFinish
 * @property {string} [label]
 * @property {(ctx: object, wizard: object) => unknown} [onClick] run, busy, like onFinish
 * @property {(ctx: object, wizard: object) => unknown} [run] used when there is no onClick
 */
/**
 * @typedef {object} OpenWizardOptions
 * @property {string} id as createModal reads it
 * @property {string} [title='']
 * @property {string} [icon=''] icon name of the head
 * @property {string} [subtitle='']
 * @property {string} [width='760px'] as createModal reads it
 * @property {string} [className='']
 * @property {'legacy'|'workspace-v2'} [appearance='legacy']
 * @property {WizardStep[]} [steps=[]]
 * @property {string} [nextLabel='Suivant']
 * @property {string} [prevLabel='Précédent']
 * @property {string} [finishLabel='Terminer'] the next button's label on the last step
 * @property {WizardSecondaryFinish} [secondaryFinish] a second finish button, on the last step
 * @property {boolean|string|null} [confirmClose=true] as createModal reads it
 * @property {boolean} [minimizable] as createModal reads it
 * @property {object} [ctx={}] the object handed to every step and callback
 * @property {(ctx: object, wizard: object) => unknown} [onFinish] run on the last step's next, with the assistant busy and its closing locked; a rejection keeps it open
 * @property {(ctx: object, index: number) => boolean|void|Promise<boolean|void>} [onPrev] true stops the step back
 * @property {boolean} [prevAtFirstStep] shows the back button on the first step; on by default when onPrev is given
 * @property {() => void} [onClose] as createModal reads it
 * @property {() => boolean|Promise<boolean>} [beforeClose] as createModal reads it
 * @property {boolean} [protectClose] as createModal reads it
 */
/** @param {OpenWizardOptions} options */
export function openWizard({ id, title = '', icon = '', subtitle = '', width = '760px', className = '', appearance = 'legacy',
  steps = [], nextLabel = 'Suivant', prevLabel = 'Précédent', finishLabel = 'Terminer', secondaryFinish,
  confirmClose = true, minimizable, ctx = {}, onFinish, onPrev, prevAtFirstStep, onClose, beforeClose, protectClose } = {}) {
  const modal = createModal({
    id, title, icon, subtitle, width, className, appearance, backdrop: 'inert', confirmClose, minimizable,
    onClose, beforeClose, protectClose, isWizard: true,
  });
  const doc = modal.card.ownerDocument;
  modal.card.classList.add('ep-wizard');
  const showPrevAtFirst = prevAtFirstStep ?? typeof onPrev === 'function';
  const legacy = appearance !== 'workspace-v2';

  const bar = doc.createElement('div');
  bar.className = 'ep-wizard-steps';
  const caption = doc.createElement('div');
  caption.className = 'ep-wizard-steps__caption';
  const segments = doc.createElement('div');
  segments.className = 'ep-wizard-steps__segments';
  bar.append(caption, segments);
  modal.head.after(bar);

  const prevBtn = doc.createElement('button');
  prevBtn.type = 'button';
  prevBtn.className = 'btn ghost ep-wizard-prev';
  prevBtn.textContent = legacy ? `← ${prevLabel}` : prevLabel;
  const extra = doc.createElement('div');
  extra.className = 'ep-wizard-extra';
  const busyNote = doc.createElement('span');
  busyNote.className = 'ep-wizard-busy';
  busyNote.setAttribute('role', 'status');
  busyNote.hidden = true;
  const secondaryBtn = doc.createElement('button');
  secondaryBtn.type = 'button';
  secondaryBtn.className = 'btn ep-wizard-secondary';
  secondaryBtn.hidden = true;
  const nextBtn = doc.createElement('button');
  nextBtn.type = 'button';
  nextBtn.className = 'btn primary ep-wizard-next';
  modal.foot.append(prevBtn, extra, busyNote, secondaryBtn, nextBtn);

  let list = [...steps];
  let index = 0;
  let busy = false;
  const panels = new Map();

  const isLast = () => index === list.length - 1;
  const nextText = () => (isLast() ? finishLabel : (list[index]?.nextLabel ?? `${nextLabel} →`));

  function paint(direction = 0) {
    const step = list[index];
    caption.textContent = stepCaption(index, list);
    bar.hidden = list.length <= 1;
    segments.innerHTML = list.map((s, i) => `<span class="ep-wizard-steps__segment ${i < index ? 'is-done' : i === index ? 'is-active' : 'is-todo'}" title="${esc(s.label ?? '')}"></span>`).join('');
    modal.setDockStatus(`Étape ${index + 1} sur ${list.length}`);
    prevBtn.hidden = index === 0 && !showPrevAtFirst;
    nextBtn.textContent = busy ? BUSY_LABEL : nextText();
    if (secondaryFinish) {
      secondaryBtn.hidden = !isLast();
      secondaryBtn.textContent = secondaryFinish.label ?? '';
    }
    if (!step) return;
    let panel = panels.get(step.id);
    if (!panel) {
      panel = doc.createElement('div');
      panel.className = 'ep-wizard-panel';
      panel.dataset.step = step.id;
      panels.set(step.id, panel);
      modal.body.append(panel);
      step.render?.(panel, ctx);
    }
    for (const [key, p] of panels) {
      const on = key === step.id;
      p.hidden = !on;
      p.classList.toggle('is-active', on);
      p.classList.remove('is-entering-next', 'is-entering-prev');
    }
    if (direction) panel.classList.add(direction > 0 ? 'is-entering-next' : 'is-entering-prev');
    modal.body.scrollTop = 0;
    step.onShow?.(panel, ctx);
  }

  function setBusy(on) {
    busy = on;
    for (const b of [prevBtn, nextBtn, secondaryBtn]) b.disabled = on;
    busyNote.hidden = !on;
    busyNote.textContent = on ? BUSY_LABEL : '';
    nextBtn.textContent = on ? BUSY_LABEL : nextText();
    modal.setCloseLocked(on, on ? () => flashBlocked() : undefined);
  }

  function flashBlocked() {
    busyNote.hidden = false;
    busyNote.textContent = BUSY_BLOCKED;
    busyNote.classList.remove('is-flash');
    void busyNote.offsetWidth;
    busyNote.classList.add('is-flash');
  }

  async function runFinish(fn) {
    if (busy || typeof fn !== 'function') return undefined;
    setBusy(true);
    try {
      return await fn(ctx, handle);
    } finally {
      setBusy(false);
    }
  }

  async function next() {
    if (busy) return;
    const step = list[index];
    if (step?.validate && (await step.validate(ctx)) === false) return;
    if (!isLast()) {
      index += 1;
      paint(1);
      return;
    }
    await runFinish(onFinish);
  }

  async function prev() {
    if (busy) return;
    if (typeof onPrev === 'function' && (await onPrev(ctx, index)) === true) return;
    if (index === 0) return;
    index -= 1;
    paint(-1);
  }

  // The caller's finish reports its own failure; the assistant only notes it and stays open.
  const swallow = (promise) => promise.catch((e) => log.warn('ui', 'Assistant : étape non terminée', { error: normalizeError(e).message }));
  nextBtn.addEventListener('click', () => swallow(next()));
  prevBtn.addEventListener('click', () => swallow(prev()));
  secondaryBtn.addEventListener('click', () => swallow(runFinish(secondaryFinish?.onClick ?? secondaryFinish?.run)));

  const handle = {
    modal,
    ctx,
    next,
    prev,
    goTo: (stepId) => {
      const i = list.findIndex((s) => s.id === stepId);
      if (i < 0) return;
      const dir = Math.sign(i - index);
      index = i;
      paint(dir);
    },
    getIndex: () => index,
    getPanel: (stepId) => panels.get(stepId) ?? null,
    isBusy: () => busy,
    extra,
    setSteps: (newSteps) => {
      const current = list[index]?.id;
      list = [...newSteps];
      const keep = new Set(list.map((s) => s.id));
      for (const [key, panel] of panels) {
        if (!keep.has(key) || !panels.has(key)) {
          panel.remove();
          panels.delete(key);
        }
      }
      const found = list.findIndex((s) => s.id === current);
      index = found >= 0 ? found : Math.min(index, Math.max(0, list.length - 1));
      paint(0);
    },
    close: () => modal.close(),
    requestClose: () => modal.requestClose(),
  };
  paint(0);
  return handle;
}
