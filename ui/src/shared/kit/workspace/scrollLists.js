// Scroll lists: scrolling containers whose position is remembered by id for the life of
// the document, so a re-rendered list can be put back where the user left it.
import { esc, requireKey } from '../guards.js';

const SIZES = ['rows', 'compact', 'panel', 'fill'];
const LIST = '[data-qz-scroll-list]';
const memories = new WeakMap();

/**
 * @typedef {object} ScrollListHtmlOptions
 * @property {string|number} [id] required when enabled: the key under which the scroll position is remembered
 * @property {string} [label=''] the group's aria-label
 * @property {'rows'|'compact'|'panel'|'fill'} [size='rows']
 * @property {boolean} [interactive=true] false: content without controls, so the list itself takes a tab stop
 * @property {boolean} [enabled=true] false answers the content alone
 * @property {string} [contentHtml='']
 */
/** @param {ScrollListHtmlOptions} [options] */
export function scrollListHtml({ id, label = '', size = 'rows', interactive = true, enabled = true, contentHtml = '' } = {}) {
  if (!SIZES.includes(size)) throw new TypeError('Taille de liste défilante inconnue');
  if (!enabled) return contentHtml;
  const key = requireKey(id);
  return `<div class="qz-scroll-list qz-scroll-list--${size}" data-qz-scroll-list="${esc(key)}" role="group"`
    + `${label ? ` aria-label="${esc(label)}"` : ''}${interactive ? '' : ' tabindex="0"'}>${contentHtml}</div>`;
}

const listOf = (target) => (target?.nodeType === 1 && target.matches(LIST) ? target : null);

// One memory per document: positions by id, kept as the user scrolls, and the nudge played
// when the pointer enters a list that overflows while still at its top.
function memoryOf(doc) {
  let memory = memories.get(doc);
  if (memory) return memory;
  memory = new Map();
  memories.set(doc, memory);
  doc.addEventListener('scroll', (event) => {
    const list = listOf(event.target);
    if (list) memory.set(list.dataset.qzScrollList, { top: list.scrollTop, left: list.scrollLeft });
  }, true);
  doc.addEventListener('pointerover', (event) => {
    const list = event.target.closest?.(LIST);
    if (!list || list.contains(event.relatedTarget)) return;
    list.classList.remove('is-hinting');
    if (list.scrollTop > 0 || list.scrollHeight - list.clientHeight <= 1) return;
    void list.offsetWidth;
    list.classList.add('is-hinting');
  }, true);
  const stopHint = (event) => {
    const list = event.target.closest?.(LIST);
    if (!list) return;
    if (event.type === 'animationend' ? event.target === list : !list.contains(event.relatedTarget)) list.classList.remove('is-hinting');
  };
  doc.addEventListener('animationend', stopHint, true);
  doc.addEventListener('pointerout', stopHint, true);
  return memory;
}

if (globalThis.document) memoryOf(globalThis.document);

// Puts every scroll list of `subtree` back at its remembered position, then centres its
// current row (aria-current) when that row is not entirely visible.
export function restoreScrollLists(subtree) {
  if (!subtree) return;
  const doc = subtree.nodeType === 9 ? subtree : subtree.ownerDocument;
  const memory = memoryOf(doc);
  const lists = [...(listOf(subtree) ? [subtree] : []), ...subtree.querySelectorAll(LIST)];
  for (const list of lists) {
    const key = list.dataset.qzScrollList;
    const saved = memory.get(key);
    if (saved) {
      list.scrollTop = saved.top;
      list.scrollLeft = saved.left;
    }
    const current = list.querySelector('[aria-current]:not([aria-current="false"])');
    if (current) {
      const box = list.getBoundingClientRect();
      const row = current.getBoundingClientRect();
      const top = box.top + list.clientTop;
      const bottom = top + list.clientHeight;
      if (row.top < top || row.bottom > bottom) {
        list.scrollTop += row.top + row.height / 2 - (top + list.clientHeight / 2);
        memory.set(key, { top: list.scrollTop, left: list.scrollLeft });
      }
    }
  }
}
