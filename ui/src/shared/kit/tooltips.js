// Tooltips of the targets marked with data-qz-tooltip inside a host: one tooltip at a time,
// shown on hover (not touch) and on keyboard focus, placed above unless there is no room.
import { bindOnce } from './bind.js';

let counter = 0;
const HIDE_DELAY = 120;
const REOPEN_WINDOW = 300;

/**
 * @typedef {object} BindTooltipsOptions
 * @property {'above'|'below'|'anchor'} [pointerPlacement='above'] "above": over the pointer, below it only without room; "below": under the pointer when there is room; "anchor": over the target itself rather than the pointer
 * @property {number} [showDelay=0] milliseconds before a tooltip opens on hover (none when another one has just closed)
 */
/**
 * @param {HTMLElement} host
 * @param {BindTooltipsOptions} [options]
 */
export function bindTooltips(host, { pointerPlacement = 'above', showDelay = 0 } = {}) {
  const doc = host.ownerDocument;
  const view = doc.defaultView;
  let tip = null;
  let target = null;
  let showTimer = null;
  let hideTimer = null;
  let lastHiddenAt = -Infinity;
  let pointer = null;
  let observer = null;

  const clearTimers = () => {
    view.clearTimeout(showTimer);
    view.clearTimeout(hideTimer);
    showTimer = hideTimer = null;
  };

  function place() {
    if (!tip || !target) return;
    const margin = 8;
    const t = target.getBoundingClientRect();
    const box = tip.getBoundingClientRect();
    const anchor = pointer && pointerPlacement !== 'anchor' ? { x: pointer.x, top: pointer.y - 12, bottom: pointer.y + 12 } : { x: t.left + t.width / 2, top: t.top - 6, bottom: t.bottom + 6 };
    const roomAbove = anchor.top - margin;
    const roomBelow = view.innerHeight - anchor.bottom - margin;
    const below = (pointerPlacement === 'below' && roomBelow >= box.height) || roomAbove < box.height;
    const top = below ? anchor.bottom : anchor.top - box.height;
    const left = Math.max(margin, Math.min(anchor.x - box.width / 2, view.innerWidth - margin - box.width));
    tip.style.setProperty('--tooltip-x', `${Math.round(left)}px`);
    tip.style.setProperty('--tooltip-y', `${Math.round(Math.max(margin, top))}px`);
    tip.style.setProperty('--tooltip-max-h', `${Math.round(Math.max(roomAbove, roomBelow))}px`);
  }

  function hide() {
    clearTimers();
    if (!tip) return;
    if (target) {
      const ids = (target.getAttribute('aria-describedby') || '').split(/\s+/).filter((id) => id && id !== tip.id);
      if (ids.length) target.setAttribute('aria-describedby', ids.join(' '));
      else target.removeAttribute('aria-describedby');
    }
    observer?.disconnect();
    tip.remove();
    tip = null;
    target = null;
    lastHiddenAt = view.performance.now();
  }

  function show(el) {
    clearTimers();
    if (tip && target === el) return place();
    hide();
    const text = el.dataset.qzTooltip;
    if (!text) return undefined;
    target = el;
    tip = doc.createElement('div');
    tip.className = 'qz-tooltip';
    tip.id = `qz-tooltip-${++counter}`;
    tip.setAttribute('role', 'tooltip');
    const detail = el.dataset.qzTooltipDetail;
    if (detail) {
      const title = doc.createElement('span');
      title.className = 'qz-tooltip__title';
      title.textContent = text;
      const body = doc.createElement('span');
      body.className = 'qz-tooltip__detail';
      if (el.dataset.qzTooltipTone) body.dataset.tone = el.dataset.qzTooltipTone;
      body.textContent = detail;
      tip.append(title, body);
    } else {
      tip.textContent = text;
    }
    tip.addEventListener('pointerenter', () => view.clearTimeout(hideTimer));
    tip.addEventListener('pointerleave', () => scheduleHide());
    doc.body.append(tip);
    const ids = (el.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
    el.setAttribute('aria-describedby', [...ids, tip.id].join(' '));
    observer = new view.MutationObserver(() => {
      if (!target?.isConnected || target.hidden || !target.dataset.qzTooltip || target.dataset.qzTooltip !== text) hide();
    });
    observer.observe(el, { attributes: true, attributeFilter: ['hidden', 'data-qz-tooltip', 'data-qz-tooltip-detail'] });
    observer.observe(doc.body, { childList: true, subtree: true });
    place();
    return undefined;
  }

  const targetOf = (event) => {
    const el = event.target.closest?.('[data-qz-tooltip]');
    return el && host.contains(el) ? el : null;
  };
  const scheduleHide = () => {
    view.clearTimeout(hideTimer);
    hideTimer = view.setTimeout(hide, HIDE_DELAY);
  };

  const binding = bindOnce(host, 'tooltips', ({ on }) => {
    on(host, 'pointerover', (event) => {
      if (event.pointerType === 'touch') return;
      const el = targetOf(event);
      if (!el) return;
      pointer = { x: event.clientX, y: event.clientY };
      const immediate = !showDelay || tip || view.performance.now() - lastHiddenAt < REOPEN_WINDOW;
      view.clearTimeout(hideTimer);
      if (immediate) show(el);
      else {
        view.clearTimeout(showTimer);
        showTimer = view.setTimeout(() => show(el), showDelay);
      }
    });
    on(host, 'pointermove', (event) => {
      if (tip && pointerPlacement !== 'anchor' && targetOf(event) === target) {
        pointer = { x: event.clientX, y: event.clientY };
        place();
      }
    });
    on(host, 'pointerout', (event) => {
      const el = targetOf(event);
      if (el && el.contains(event.relatedTarget)) return;
      view.clearTimeout(showTimer);
      if (el) scheduleHide();
    });
    on(host, 'focusin', (event) => {
      const el = targetOf(event);
      if (!el) return;
      pointer = null;
      show(el);
    });
    on(host, 'focusout', (event) => {
      if (targetOf(event)) scheduleHide();
    });
    const swallow = (event) => {
      const el = event.target.closest?.('[aria-disabled="true"]');
      if (!el || !host.contains(el)) return;
      if (event.type === 'keydown' && event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    on(host, 'click', swallow, true);
    on(host, 'keydown', swallow, true);
    on(doc, 'keydown', (event) => {
      if (event.key === 'Escape') hide();
    });
    on(doc, 'pointerdown', (event) => {
      if (tip && !tip.contains(event.target) && !target?.contains(event.target)) hide();
    });
    on(view, 'resize', place);
    on(doc, 'scroll', place, true);
    return hide;
  });
  return { dismiss: hide, destroy: () => binding.destroy() };
}
