// Every drop-down list becomes a styled trigger and a floating list of options, with full
// keyboard use and type-ahead. The native select stays in place, hidden, and remains the
// source of truth: code reading or writing its value, options or disabled flag still works.
import { esc } from './guards.js';
import { watchProperty } from './propertyWatch.js';

const registry = new Map();
const documentsWithHandlers = new WeakSet();
const watchedDocuments = new WeakSet();
const TYPE_AHEAD_MS = 700;
const MAX_LIST_H = 260;
let open = null;
let listCounter = 0;

const fold = (text) => String(text ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLocaleLowerCase('fr');
const inEditable = (node) => Boolean(node?.closest?.('[contenteditable=""], [contenteditable="true"]')) || Boolean(node?.isContentEditable);
const isSelect = (el) => el?.tagName === 'SELECT';

function labelOf(select) {
  if (select.dataset.csLabel) return select.dataset.csLabel;
  if (select.getAttribute('aria-label')) return select.getAttribute('aria-label');
  const label = select.labels?.[0];
  if (!label) return '';
  const copy = label.cloneNode(true);
  for (const control of copy.querySelectorAll('select, input, textarea, button, .cs-wrap')) control.remove();
  return copy.textContent.replace(/\s+/g, ' ').trim();
}

function closeList({ focusTrigger = false } = {}) {
  if (!open) return;
  const current = open;
  open = null;
  current.list.remove();
  current.wrapper.classList.remove('is-open');
  current.trigger.removeAttribute('aria-activedescendant');
  current.trigger.setAttribute('aria-expanded', 'false');
  if (focusTrigger) current.trigger.focus();
}

function focusOption(index) {
  const options = [...open.list.querySelectorAll('.cs-option')];
  if (!options.length) return;
  const i = Math.max(0, Math.min(options.length - 1, index));
  options.forEach((o, k) => o.classList.toggle('is-focused', k === i));
  open.focused = i;
  open.trigger.setAttribute('aria-activedescendant', options[i].id);
  options[i].scrollIntoView?.({ block: 'nearest' });
}

function choose(option) {
  const { select, sync } = open;
  select.value = option.dataset.value;
  select.dispatchEvent(new select.ownerDocument.defaultView.Event('change', { bubbles: true }));
  sync();
  closeList({ focusTrigger: true });
}

export function placeList(list, trigger, view) {
  const rect = trigger.getBoundingClientRect();
  const below = view.innerHeight - rect.bottom - 8;
  const above = rect.top - 8;
  const wanted = Math.min(list.scrollHeight, MAX_LIST_H);
  let top;
  let maxHeight;
  if (below >= wanted || below >= above) {
    top = rect.bottom + 4;
    maxHeight = Math.min(below, MAX_LIST_H);
  } else {
    top = rect.top - 4 - Math.min(wanted, above);
    maxHeight = Math.min(above, MAX_LIST_H);
  }
  const width = Math.max(rect.width, 160);
  let left = rect.left;
  left = Math.min(left, view.innerWidth - 8 - width);
  left = Math.max(8, left);
  list.style.top = `${Math.round(top)}px`;
  list.style.left = `${Math.round(left)}px`;
  list.style.minWidth = `${Math.round(width)}px`;
  list.style.maxHeight = `${Math.round(maxHeight)}px`;
  return { top, left, maxHeight, upward: top < rect.top };
}

function openList(entry) {
  const { select, trigger, wrapper } = entry;
  const doc = select.ownerDocument;
  closeList();
  const list = doc.createElement('div');
  list.className = 'cs-list cs-list--floating';
  list.setAttribute('role', 'listbox');
  list.id = `cs-list-${++listCounter}`;
  list.setAttribute('aria-label', trigger.getAttribute('aria-label') || 'Choix disponibles');
  const items = [...select.options].map((o, index) => ({ o, index })).filter(({ o }) => !o.disabled && !o.hidden);
  list.innerHTML = items.map(({ o, index }) => `<div class="cs-option${o.selected ? ' is-selected' : ''}" role="option" id="${list.id}-${index}" data-value="${esc(o.value)}" data-index="${index}" aria-selected="${o.selected}"><span class="cs-check" aria-hidden="true">${o.selected ? '✓' : ''}</span><span class="cs-option__text">${esc(o.text)}</span></div>`).join('');
  list.addEventListener('mousedown', (e) => e.preventDefault());
  list.addEventListener('click', (e) => {
    const option = e.target.closest?.('.cs-option');
    if (option && open?.list === list) choose(option);
  });
  trigger.setAttribute('aria-controls', list.id);
  trigger.setAttribute('aria-expanded', 'true');
  doc.body.append(list);
  wrapper.classList.add('is-open');
  open = { ...entry, list, search: '', lastKey: 0, focused: -1 };
  placeList(list, trigger, doc.defaultView);
  list.querySelector('.is-selected')?.scrollIntoView?.({ block: 'nearest' });
}

function installHandlers(doc) {
  if (documentsWithHandlers.has(doc)) return;
  documentsWithHandlers.add(doc);
  doc.addEventListener('mousedown', (e) => {
    if (open && open.select.ownerDocument === doc && !open.wrapper.contains(e.target) && !open.list.contains(e.target)) closeList();
  }, true);
  doc.addEventListener('keydown', (e) => {
    if (!open || open.select.ownerDocument !== doc) return;
    const options = [...open.list.querySelectorAll('.cs-option')];
    const key = e.key;
    const stop = () => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    if (key === 'Escape') {
      stop();
      closeList({ focusTrigger: true });
    } else if (key === 'ArrowDown' || key === 'ArrowUp') {
      stop();
      const start = open.focused >= 0 ? open.focused : options.findIndex((o) => o.classList.contains('is-selected'));
      focusOption(start < 0 ? 0 : start + (key === 'ArrowDown' ? 1 : -1));
    } else if (key === 'Home' || key === 'End') {
      stop();
      focusOption(key === 'Home' ? 0 : options.length - 1);
    } else if (key === 'Tab') {
      closeList();
    } else if (key === 'Enter' || key === ' ') {
      stop();
      const option = options[open.focused] ?? options.find((o) => o.classList.contains('is-selected'));
      if (option) choose(option);
      else closeList({ focusTrigger: true });
    } else if (key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      stop();
      const now = Date.now();
      open.search = now - open.lastKey < TYPE_AHEAD_MS ? open.search + key : key;
      open.lastKey = now;
      const wanted = fold(open.search);
      const index = options.findIndex((o) => fold(o.querySelector('.cs-option__text')?.textContent).startsWith(wanted));
      if (index >= 0) focusOption(index);
    }
  }, true);
}

export function upgradeSelect(select) {
  if (!isSelect(select) || select.dataset.csUpgraded === '1') return null;
  if (select.hidden || select.hasAttribute('data-cs-skip') || select.getAttribute('tabindex') === '-1' || select.style.display === 'none') return null;
  const doc = select.ownerDocument;
  installHandlers(doc);
  const label = labelOf(select);
  const caption = select.dataset.csLabel ?? '';
  const defaultValue = select.dataset.csDefault ?? '';
  const hadInput = select.classList.contains('input');

  const wrapper = doc.createElement('span');
  const extra = [...select.classList].filter((c) => c !== 'input');
  wrapper.className = ['cs-wrap', caption && 'cs-filter', hadInput && 'cs-input', ...extra].filter(Boolean).join(' ');
  if (select.id) wrapper.dataset.csFor = select.id;
  select.before(wrapper);
  const trigger = doc.createElement('button');
  trigger.type = 'button';
  trigger.className = ['cs-trigger', ...['input--fluid-height', 'input--motion-focus'].filter((c) => select.classList.contains(c))].join(' ');
  trigger.setAttribute('aria-haspopup', 'listbox');
  trigger.setAttribute('aria-expanded', 'false');
  const labelSpan = doc.createElement('span');
  labelSpan.className = 'cs-label';
  if (caption) {
    const copy = doc.createElement('span');
    copy.className = 'cs-copy';
    const cap = doc.createElement('span');
    cap.className = 'cs-caption';
    cap.textContent = caption;
    copy.append(cap, labelSpan);
    trigger.append(copy);
  } else trigger.append(labelSpan);
  const arrow = doc.createElement('span');
  arrow.className = 'cs-arrow';
  arrow.setAttribute('aria-hidden', 'true');
  trigger.append(arrow);
  wrapper.append(select, trigger);
  select.dataset.csUpgraded = '1';
  select.removeAttribute('style');
  select.classList.add('cs-native-control');
  select.tabIndex = -1;
  select.setAttribute('aria-hidden', 'true');
  const labelledBy = select.getAttribute('aria-labelledby');

  const sync = () => {
    const selected = select.options[select.selectedIndex];
    const text = selected ? selected.text : '';
    labelSpan.textContent = text;
    trigger.disabled = select.disabled;
    wrapper.classList.toggle('is-filtered', Boolean(caption) && select.value !== defaultValue);
    if (labelledBy) trigger.setAttribute('aria-labelledby', labelledBy);
    else trigger.setAttribute('aria-label', label ? `${label} : ${text}` : text);
  };
  const entry = { select, trigger, wrapper, label: labelSpan, sync };
  const onTrigger = () => {
    if (open?.select === select) closeList();
    else if (!select.disabled) openList(entry);
  };
  const onTriggerKey = (e) => {
    if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && open?.select !== select && !select.disabled) {
      e.preventDefault();
      openList(entry);
    }
  };
  trigger.addEventListener('click', onTrigger);
  trigger.addEventListener('keydown', onTriggerKey);
  select.addEventListener('change', sync);
  const observer = new doc.defaultView.MutationObserver(sync);
  observer.observe(select, { childList: true, subtree: true, attributes: true, attributeFilter: ['selected', 'disabled'] });
  const restoreValue = watchProperty(select, 'value', sync);
  const restoreIndex = watchProperty(select, 'selectedIndex', sync);
  sync();

  let disposed = false;
  registry.set(select, () => {
    if (disposed) return;
    disposed = true;
    observer.disconnect();
    trigger.removeEventListener('click', onTrigger);
    trigger.removeEventListener('keydown', onTriggerKey);
    select.removeEventListener('change', sync);
    trigger.removeAttribute('aria-controls');
    trigger.disabled = true;
    restoreValue();
    restoreIndex();
    registry.delete(select);
  });
  return trigger;
}

export function upgradeAllSelects(doc = globalThis.document) {
  for (const select of doc.querySelectorAll('select')) {
    if (!inEditable(select)) upgradeSelect(select);
  }
}

export function watchSelects(doc = globalThis.document) {
  if (watchedDocuments.has(doc)) return;
  watchedDocuments.add(doc);
  upgradeAllSelects(doc);
  const observer = new doc.defaultView.MutationObserver((records) => {
    for (const record of records) {
      if (inEditable(record.target)) continue;
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        if (isSelect(node)) upgradeSelect(node);
        else for (const select of node.querySelectorAll('select')) upgradeSelect(select);
      }
    }
  });
  observer.observe(doc.body, { childList: true, subtree: true });
}

export function disposeSelectsIn(element) {
  if (!element || typeof element.querySelectorAll !== 'function') throw new TypeError('Un sous-arbre DOM explicite est requis');
  if (open && element.contains(open.select)) closeList();
  for (const select of element.querySelectorAll('select')) registry.get(select)?.();
}
