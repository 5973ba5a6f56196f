// Focus traps (a stack: only the last one acts), keyboard grids of choices and anchored
// pop-overs.
import { classNames, esc } from './guards.js';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';
const traps = [];

function visible(el) {
  if (el.hidden || el.closest('[hidden]')) return false;
  const view = el.ownerDocument.defaultView;
  const style = view?.getComputedStyle?.(el);
  return !style || (style.visibility !== 'hidden' && style.display !== 'none');
}

export function focusableIn(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(visible);
}

/**
 * @typedef {object} TrapFocusOptions
 * @property {Element} [scope] where Tab cycles, the container when absent
 * @property {boolean} [rendreLeFocus=true] on release, gives the focus back to where it started
 * @property {Element|null} [depart] where the focus started; the active element when absent
 */
/**
 * @param {HTMLElement} container where the focus is kept
 * @param {TrapFocusOptions} [options]
 */
export function trapFocus(container, { scope, rendreLeFocus = true, depart } = {}) {
  const doc = container.ownerDocument;
  const origin = depart ?? doc.activeElement;
  const area = scope ?? container;
  let released = false;
  const trap = {};

  const release = ({ focus = rendreLeFocus } = {}) => {
    if (released) return;
    released = true;
    doc.removeEventListener('keydown', onKey, true);
    const i = traps.indexOf(trap);
    if (i >= 0) traps.splice(i, 1);
    if (focus && origin && origin.isConnected && typeof origin.focus === 'function') origin.focus();
  };

  function onKey(event) {
    if (event.key !== 'Tab' || traps.at(-1) !== trap) return;
    if (!container.isConnected) {
      release({ focus: false });
      return;
    }
    const active = doc.activeElement;
    // Focus already moved past the container (a later layer): let it be.
    if (active && !container.contains(active) && container.compareDocumentPosition(active) & 4) return;
    const items = focusableIn(area);
    if (!items.length) {
      event.preventDefault();
      return;
    }
    const index = items.indexOf(active);
    let next;
    if (event.shiftKey) next = index <= 0 ? items.at(-1) : items[index - 1];
    else next = index < 0 || index === items.length - 1 ? items[0] : items[index + 1];
    event.preventDefault();
    next.focus();
  }

  doc.addEventListener('keydown', onKey, true);
  traps.push(trap);
  return release;
}

function markChoice(items, item) {
  for (const other of items) {
    const on = other === item;
    other.classList.toggle('is-active', on);
    if (other.hasAttribute('aria-checked') || other.getAttribute('role') === 'radio' || other.getAttribute('role') === 'option') {
      other.setAttribute(other.getAttribute('role') === 'option' ? 'aria-selected' : 'aria-checked', String(on));
    }
    other.tabIndex = on ? 0 : -1;
  }
}

/**
 * @typedef {object} BindChoiceGridOptions
 * @property {number} [colonnes=1] items a row, for the up and down arrows
 * @property {(valeur: string, item: HTMLElement) => void} [surChoix] on a click, Enter or Space on an item
 */
/**
 * @param {HTMLElement} container holds the [data-valeur] items
 * @param {BindChoiceGridOptions} [options]
 */
export function bindChoiceGrid(container, { colonnes = 1, surChoix } = {}) {
  const items = () => [...container.querySelectorAll('[data-valeur]')];
  const initial = items();
  const start = initial.find((i) => i.getAttribute('aria-checked') === 'true' || i.getAttribute('aria-selected') === 'true' || i.classList.contains('is-active')) ?? initial[0];
  for (const item of initial) item.tabIndex = item === start ? 0 : -1;

  const choose = (item) => {
    markChoice(items(), item);
    surChoix?.(item.dataset.valeur, item);
  };
  const onKey = (event) => {
    const list = items();
    const index = list.indexOf(event.target.closest?.('[data-valeur]'));
    if (index < 0) return;
    const moves = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: colonnes, ArrowUp: -colonnes };
    let next = null;
    if (event.key in moves) next = Math.min(list.length - 1, Math.max(0, index + moves[event.key]));
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = list.length - 1;
    else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      choose(list[index]);
      return;
    }
    if (next === null) return;
    event.preventDefault();
    for (const item of list) item.tabIndex = item === list[next] ? 0 : -1;
    list[next].focus();
  };
  const onClick = (event) => {
    const item = event.target.closest?.('[data-valeur]');
    if (item && container.contains(item)) choose(item);
  };
  container.addEventListener('keydown', onKey);
  container.addEventListener('click', onClick);
  return { destroy: () => { container.removeEventListener('keydown', onKey); container.removeEventListener('click', onClick); } };
}

let openPopover = null;

/**
 * @typedef {object} OpenAnchoredPopoverOptions
 * @property {HTMLElement} ancre required: the element it opens under (or above); opening it again from the same one closes it
 * @property {string} [html=''] the panel's markup, built by the kit
 * @property {string} [classe] extra class of the panel
 * @property {string} [role='listbox'] "listbox", "radiogroup" and "menu" make its [data-valeur] items a choice grid
 * @property {string} [ariaLabel]
 * @property {number} [colonnes=1] as bindChoiceGrid reads it
 * @property {(valeur: string, item: HTMLElement) => void} [surChoix] on a choice, before the panel closes
 * @property {() => void} [surFermeture] once the panel has closed
 */
/** @param {OpenAnchoredPopoverOptions} options */
export function openAnchoredPopover({ ancre, html = '', classe, role = 'listbox', ariaLabel, colonnes = 1, surChoix, surFermeture } = {}) {
  if (openPopover && openPopover.ancre === ancre) {
    openPopover.fermer();
    return null;
  }
  openPopover?.fermer();
  const doc = ancre.ownerDocument;
  const view = doc.defaultView;
  const panneau = doc.createElement('div');
  panneau.className = classNames('pop-ancre', classe);
  panneau.setAttribute('role', role);
  if (ariaLabel) panneau.setAttribute('aria-label', ariaLabel);
  panneau.innerHTML = html;
  doc.body.append(panneau);
  ancre.setAttribute('aria-expanded', 'true');

  const rect = ancre.getBoundingClientRect();
  const box = panneau.getBoundingClientRect();
  const gap = 6;
  const margin = 8;
  let top = rect.bottom + gap;
  if (top + box.height > view.innerHeight - margin && rect.top - gap - box.height >= margin) top = rect.top - gap - box.height;
  const left = Math.max(margin, Math.min(rect.left, view.innerWidth - margin - box.width));
  panneau.style.setProperty('--pop-x', `${Math.round(left)}px`);
  panneau.style.setProperty('--pop-y', `${Math.round(Math.max(margin, top))}px`);

  const grid = role === 'listbox' || role === 'radiogroup' || role === 'menu'
    ? bindChoiceGrid(panneau, {
      colonnes,
      surChoix: (valeur, item) => {
        surChoix?.(valeur, item);
        fermer();
      },
    })
    : null;
  const releaseTrap = trapFocus(panneau, { depart: ancre });
  const first = panneau.querySelector('[data-valeur][tabindex="0"]') ?? focusableIn(panneau)[0];
  first?.focus();

  const onKey = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      fermer();
    }
  };
  const onPointer = (event) => {
    if (!panneau.contains(event.target) && !ancre.contains(event.target)) fermer();
  };
  const onScroll = (event) => {
    if (!panneau.contains(event.target)) fermer();
  };
  const onResize = () => fermer();
  doc.addEventListener('keydown', onKey, true);
  doc.addEventListener('pointerdown', onPointer, true);
  doc.addEventListener('scroll', onScroll, true);
  view.addEventListener('resize', onResize);

  let closed = false;
  function fermer() {
    if (closed) return;
    closed = true;
    doc.removeEventListener('keydown', onKey, true);
    doc.removeEventListener('pointerdown', onPointer, true);
    doc.removeEventListener('scroll', onScroll, true);
    view.removeEventListener('resize', onResize);
    grid?.destroy();
    releaseTrap();
    panneau.remove();
    ancre.setAttribute('aria-expanded', 'false');
    if (openPopover === handle) openPopover = null;
    surFermeture?.();
  }
  const handle = { ancre, panneau, fermer };
  openPopover = handle;
  return { panneau, fermer };
}

/**
 * @typedef {object} ChoiceItemHtmlOptions
 * @property {boolean} [selected=false]
 */
/** @type {(valeur: string|number, label: string, options?: ChoiceItemHtmlOptions) => string} */
export const choiceItemHtml = (valeur, label, { selected = false } = {}) => `<button type="button" role="option" class="pop-ancre__item${selected ? ' is-active' : ''}" data-valeur="${esc(valeur)}" aria-selected="${selected}">${esc(label)}</button>`;
