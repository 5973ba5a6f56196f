// Collapsible sections: a details element with a summary and a body. The motion binding
// animates the body's height on a click of the summary, reverses an animation clicked again
// midway, keeps the body inert while closed and opens at once under reduced motion.
import { dataAttributesHtml, esc } from '../guards.js';
import { renderIcon } from '../icons.js';
import { bindOnce } from '../bind.js';
import { prefersReducedMotion } from '../motion.js';

const FULL_DURATION_MS = 220;
const CONTROL = 'a, button, input, select, textarea, label, [role="button"]';

/**
 * @typedef {object} DisclosureHtmlOptions
 * @property {string} [title=''] escaped
 * @property {string} [metaHtml='']
 * @property {string} [indicatorHtml] the "chevron-down" icon when absent
 * @property {string} [bodyHtml='']
 * @property {boolean} [open=false]
 * @property {import('../guards.js').DataAttributes} [dataAttributes]
 */
/** @param {DisclosureHtmlOptions} [options] */
export function disclosureHtml({ title = '', metaHtml = '', indicatorHtml, bodyHtml = '', open = false, dataAttributes } = {}) {
  const indicator = indicatorHtml ?? renderIcon('chevron-down');
  return `<details class="qz-section-disclosure"${open ? ' open' : ''}${dataAttributesHtml(dataAttributes)}>`
    + `<summary class="qz-section-disclosure__summary"><span class="qz-section-disclosure__title">${esc(title)}</span>`
    + `${metaHtml ? `<span class="qz-section-disclosure__meta">${metaHtml}</span>` : ''}`
    + `<span class="qz-section-disclosure__indicator" aria-hidden="true">${indicator}</span></summary>`
    + `<div class="qz-section-disclosure__body">${bodyHtml}</div></details>`;
}

const easeInOut = (p) => (p < 0.5 ? 4 * p * p * p : 1 - ((-2 * p + 2) ** 3) / 2);
const bodyOf = (details) => [...details.children].find((el) => el.classList.contains('qz-section-disclosure__body')) ?? null;

export function bindDisclosureMotion(host) {
  const view = host.ownerDocument.defaultView;
  const running = new Map();
  const sections = () => [host, ...host.querySelectorAll('details.qz-section-disclosure')].filter((el) => el.matches('details.qz-section-disclosure'));
  const reducedMotion = () => prefersReducedMotion(view);

  function settle(details, body, open) {
    running.delete(details);
    body.style.removeProperty('height');
    body.style.removeProperty('overflow');
    details.open = open;
    body.inert = !open;
  }

  function toggle(details, body, summary) {
    const previous = running.get(details);
    if (previous) view.cancelAnimationFrame(previous.frame);
    const opening = previous ? !previous.opening : !details.open;
    if (!opening && body.contains(host.ownerDocument.activeElement)) summary.focus();
    if (reducedMotion()) return settle(details, body, opening);
    const motion = { opening, height: 0, start: null, frame: 0 };
    running.set(details, motion);
    const from = previous ? previous.height : (opening || !details.open ? 0 : body.getBoundingClientRect().height);
    body.inert = !opening;
    details.open = true;
    const full = body.scrollHeight;
    const to = opening ? full : 0;
    const duration = full > 0 ? FULL_DURATION_MS * Math.min(1, Math.abs(to - from) / full) : 0;
    motion.height = from;
    body.style.overflow = 'hidden';
    const step = (now) => {
      if (motion.start === null) motion.start = now;
      const p = duration > 0 ? Math.min(1, (now - motion.start) / duration) : 1;
      motion.height = from + (to - from) * easeInOut(p);
      body.style.height = `${motion.height}px`;
      if (p >= 1) settle(details, body, opening);
      else motion.frame = view.requestAnimationFrame(step);
    };
    body.style.height = `${from}px`;
    motion.frame = view.requestAnimationFrame(step);
    return undefined;
  }

  return bindOnce(host, 'disclosure-motion', ({ on }) => {
    for (const details of sections()) {
      const body = bodyOf(details);
      if (body) body.inert = !details.open;
    }
    on(host, 'click', (event) => {
      const summary = event.target.closest?.('summary');
      const details = summary?.parentElement;
      if (!details?.matches('details.qz-section-disclosure') || !host.contains(details)) return;
      const control = event.target.closest(CONTROL);
      if (control && control !== summary && summary.contains(control)) return;
      const body = bodyOf(details);
      if (!body) return;
      event.preventDefault();
      toggle(details, body, summary);
    });
    // Sections opened or closed by code keep their body's inertness in step.
    on(host, 'toggle', (event) => {
      const details = event.target;
      if (!details.matches?.('details.qz-section-disclosure') || running.has(details)) return;
      const body = bodyOf(details);
      if (body) body.inert = !details.open;
    }, true);
    return () => {
      for (const [details, motion] of running) {
        view.cancelAnimationFrame(motion.frame);
        settle(details, bodyOf(details), motion.opening);
      }
    };
  });
}
