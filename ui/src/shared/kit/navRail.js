// Collapsible navigation rails: the rail markup (heading, collapse and expand buttons,
// tiles, labels) and the binding that collapses a rail layout and remembers it per rail.
import { esc, trustedAttributes } from './guards.js';
import { renderIcon } from './icons.js';

export function navRailCollapseButtonHtml(label) {
  return `<button type="button" class="nav-rail-collapse" data-nav-rail-collapse aria-expanded="true" aria-label="${esc(label)}" title="${esc(label)}">${renderIcon('‹')}</button>`;
}

export function navRailExpandButtonHtml(label) {
  return `<button type="button" class="nav-rail-expand" data-nav-rail-expand aria-expanded="false" aria-label="${esc(label)}" title="${esc(label)}">${renderIcon('›')}</button>`;
}

/**
 * @typedef {object} NavRailInnerHtmlOptions
 * @property {string} [heading] the rail's heading, left out when absent
 * @property {string} [collapseLabel] adds the collapse button to the heading
 * @property {string} [contentHtml=''] the tree's markup
 * @property {string} [toolsHtml=''] after the tree
 */
/** @param {NavRailInnerHtmlOptions} [options] */
export function navRailInnerHtml({ heading, collapseLabel, contentHtml = '', toolsHtml = '' } = {}) {
  const head = heading
    ? `<div class="nav-rail-heading"><span class="nav-rail-heading__text">${esc(heading)}</span>${collapseLabel ? navRailCollapseButtonHtml(collapseLabel) : ''}</div>`
    : '';
  return `${head}<div class="rail-tree">${contentHtml}</div>${toolsHtml}`;
}

/**
 * @typedef {object} NavRailFrameOptions
 * @property {string} [className] extra class of the nav
 * @property {string} [attributesHtml] attribute string, checked by trustedAttributes
 */
/** @typedef {NavRailInnerHtmlOptions & NavRailFrameOptions} NavRailHtmlOptions */
/** @param {NavRailHtmlOptions} [options] */
export function navRailHtml({ className, attributesHtml, ...inner } = {}) {
  const cls = className ? `nav-rail ${esc(className)}` : 'nav-rail';
  return `<nav class="${cls}"${trustedAttributes(attributesHtml)}>${navRailInnerHtml(inner)}</nav>`;
}

/**
 * @typedef {object} NavRailTileHtmlOptions
 * @property {string} [attributesHtml] attribute string, checked by trustedAttributes
 * @property {string} [iconHtml='']
 * @property {string} [label='']
 * @property {string} [title] the label when absent
 * @property {boolean} [active=false] marks the tile as the current page
 * @property {string|number} [count] left out when undefined, null or ''
 * @property {string} [countLabel] the count's aria-label
 */
/** @param {NavRailTileHtmlOptions} [options] */
export function navRailTileHtml({ attributesHtml, iconHtml = '', label = '', title = label, active = false, count, countLabel } = {}) {
  const countHtml = count === undefined || count === null || count === ''
    ? ''
    : `<span class="nav-rail-count"${countLabel ? ` aria-label="${esc(countLabel)}"` : ''}>${esc(count)}</span>`;
  return `<button type="button" class="filter-tile${active ? ' active' : ''}"${active ? ' aria-current="page"' : ''} title="${esc(title)}"${trustedAttributes(attributesHtml)}><span class="filter-icon">${iconHtml}</span><span class="filter-name">${esc(label)}</span>${countHtml}</button>`;
}

export const navRailSectionLabelHtml = (text) => `<div class="filter-section-label">${esc(text)}</div>`;
export const navRailNoteHtml = (text) => `<p class="nav-rail-note">${esc(text)}</p>`;
export const navRailSpacesHtml = (tilesHtml, label = 'Espaces') => `<div class="nav-rail-spaces" role="group" aria-label="${esc(label)}">${tilesHtml}</div>`;

// Remembered states: local storage, else an in-memory copy for the page.
const memory = new Map();

function readState(key) {
  if (!key) return false;
  try {
    const stored = globalThis.localStorage?.getItem(key);
    if (stored !== null && stored !== undefined) return stored === '1';
  } catch {
    // storage unavailable: the page's copy below
  }
  return memory.get(key) === '1';
}

function writeState(key, collapsed) {
  if (!key) return;
  const value = collapsed ? '1' : '0';
  memory.set(key, value);
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // storage unavailable: the page's copy holds it
  }
}

const bound = new WeakSet();

function owningLayout(el) {
  for (let node = el.parentElement; node; node = node.parentElement) {
    if (bound.has(node) || node.classList.contains('nav-rail-layout')) return node;
  }
  return null;
}

function applyState(layout, collapsed) {
  if (collapsed) layout.setAttribute('data-nav-rail', 'collapsed');
  else layout.removeAttribute('data-nav-rail');
}

/**
 * @typedef {object} BindNavRailCollapseOptions
 * @property {string} [storageKey] where the state is remembered (local storage, else the page); without it the rail opens expanded and nothing is kept
 * @property {(collapsed: boolean, detail: {trigger: HTMLElement}) => (void|(() => void))} [onChange] before the state changes; a returned function runs after it
 */
/**
 * @param {HTMLElement} layout the rail layout
 * @param {BindNavRailCollapseOptions} [options]
 */
export function bindNavRailCollapse(layout, { storageKey, onChange } = {}) {
  if (bound.has(layout)) return;
  bound.add(layout);
  applyState(layout, readState(storageKey));
  layout.addEventListener('click', (event) => {
    const button = event.target.closest?.('[data-nav-rail-collapse], [data-nav-rail-expand]');
    if (!button || owningLayout(button) !== layout) return;
    const collapsed = button.hasAttribute('data-nav-rail-collapse');
    const after = onChange?.(collapsed, { trigger: button });
    applyState(layout, collapsed);
    writeState(storageKey, collapsed);
    const opposite = collapsed ? '[data-nav-rail-expand]' : '[data-nav-rail-collapse]';
    const target = [...layout.querySelectorAll(opposite)].find((b) => owningLayout(b) === layout);
    target?.focus({ preventScroll: true });
    if (typeof after === 'function') after();
  });
}
