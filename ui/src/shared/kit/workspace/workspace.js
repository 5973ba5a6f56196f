// Workspace presentation: tab strips (with their sliding indicator) and panels, record
// tables and the context menu. Markup as text through the kit's guards; bindings through bindOnce.
import { esc } from '../guards.js';
import { renderIcon } from '../icons.js';
import { bindOnce } from '../bind.js';
import { collectionStateHtml } from '../skeleton.js';
import { boxInStrip, followActiveTab, pxToken } from './activeTabMark.js';

const part = (tabsId, kind, tabId) => `${tabsId}-${kind}-${encodeURIComponent(tabId)}`;

export function selectedTabId(tabs, activeId) {
  const enabled = tabs.filter((t) => !t.disabled);
  return (enabled.find((t) => t.id === activeId) ?? enabled[0])?.id ?? null;
}

/**
 * @typedef {object} WorkspaceTab
 * @property {string} id
 * @property {string} [label] the id when absent
 * @property {string} [iconHtml] wins over iconName
 * @property {string} [iconName]
 * @property {string|number|null} [count] left out when undefined or null
 * @property {boolean} [disabled]
 */
/**
 * @typedef {object} WorkspaceTabsHtmlOptions
 * @property {string} id the strip's id, also the prefix of its tabs' and panels' ids
 * @property {string} [label] the strip's aria-label
 * @property {WorkspaceTab[]} [tabs=[]]
 * @property {string} [activeId] the first enabled tab when absent or disabled
 */
/** @param {WorkspaceTabsHtmlOptions} options */
export function workspaceTabsHtml({ id, label, tabs = [], activeId } = {}) {
  const current = selectedTabId(tabs, activeId);
  const items = tabs.map((t) => {
    const on = t.id === current;
    const icon = t.iconHtml ?? (t.iconName ? renderIcon(t.iconName) : '');
    const count = t.count === undefined || t.count === null ? '' : `<span class="qz-v2-tab__count">${esc(t.count)}</span>`;
    return `<button type="button" role="tab" class="qz-v2-tab${on ? ' is-selected' : ''}" id="${esc(part(id, 'tab', t.id))}" data-qz-v2-tab="${esc(t.id)}" aria-controls="${esc(part(id, 'panel', t.id))}" aria-selected="${on}" tabindex="${on ? 0 : -1}"${t.disabled ? ' disabled' : ''}>${icon}<span class="qz-v2-tab__label">${esc(t.label ?? t.id)}</span>${count}</button>`;
  }).join('');
  return `<div class="qz-v2-tabs" id="${esc(id)}" role="tablist"${label ? ` aria-label="${esc(label)}"` : ''}>${items}<span class="qz-v2-tabs__indicator" aria-hidden="true"></span></div>`;
}

/**
 * @typedef {object} WorkspaceTabPanelHtmlOptions
 * @property {string} tabsId the id of the tab strip
 * @property {string} id the id of the panel's tab
 * @property {string} [activeId] the panel is hidden unless it is id
 * @property {string} [bodyHtml='']
 * @property {boolean} [fill=false] the panel fills its height
 */
/** @param {WorkspaceTabPanelHtmlOptions} options */
export function workspaceTabPanelHtml({ tabsId, id, activeId, bodyHtml = '', fill = false } = {}) {
  const on = id === activeId;
  return `<div class="qz-v2-tab-panel${fill ? ' qz-v2-tab-panel--fill' : ''}" role="tabpanel" id="${esc(part(tabsId, 'panel', id))}" aria-labelledby="${esc(part(tabsId, 'tab', id))}"${on ? '' : ' hidden'}>${bodyHtml}</div>`;
}

export function setWorkspaceTab(host, tabId) {
  const tabs = [...host.querySelectorAll('[data-qz-v2-tab]')];
  const target = tabs.find((t) => t.dataset.qzV2Tab === tabId);
  if (!target || target.disabled) return false;
  for (const t of tabs) {
    const on = t === target;
    t.classList.toggle('is-selected', on);
    t.setAttribute('aria-selected', String(on));
    t.tabIndex = on ? 0 : -1;
    const panel = host.ownerDocument.getElementById(t.getAttribute('aria-controls'));
    if (panel) panel.hidden = !on;
  }
  return true;
}

const stripOf = (host) => (host.matches?.('.qz-v2-tabs') ? host : host.querySelector('.qz-v2-tabs'));
const selectedIn = (strip) => strip.querySelector(':scope > [data-qz-v2-tab][aria-selected="true"]');

// The sliding indicator: offset and width as tokens on the strip, shown while placed.
function writeIndicator(strip, box, moving) {
  strip.classList.toggle('has-indicator', Boolean(box));
  if (moving !== null) strip.classList.toggle('is-indicator-moving', moving);
  if (!box) return;
  strip.style.setProperty('--qz-v2-tabs-indicator-x', pxToken(box.x));
  strip.style.setProperty('--qz-v2-tabs-indicator-width', pxToken(box.width));
}

function snapshotOf(host) {
  const strip = stripOf(host);
  if (!strip) return null;
  const selected = selectedIn(strip);
  const indicator = strip.querySelector(':scope > .qz-v2-tabs__indicator');
  const mark = indicator && strip.classList.contains('has-indicator') ? indicator : selected;
  const box = mark ? boxInStrip(strip, mark) : null;
  const active = strip.ownerDocument.activeElement;
  const focused = active && strip.contains(active) ? active.closest('[data-qz-v2-tab]') : null;
  return {
    x: box && box.width > 0 ? box.x : null,
    width: box && box.width > 0 ? box.width : null,
    scrollLeft: strip.scrollLeft,
    selectedId: selected?.dataset.qzV2Tab ?? null,
    focusedId: focused?.dataset.qzV2Tab ?? null,
  };
}

/**
 * @typedef {object} WorkspaceTabsSnapshot
 * @property {number|null} x the indicator's offset in the strip
 * @property {number|null} width
 * @property {number} scrollLeft
 * @property {string|null} selectedId
 * @property {string|null} focusedId
 */
/**
 * @typedef {object} BindWorkspaceTabsOptions
 * @property {(tabId: string, event: Event) => unknown} [onSelect] on a click on an unselected tab; further clicks wait until its promise settles
 * @property {(error: unknown) => void} [onError] as bindOnce reads it
 * @property {WorkspaceTabsSnapshot} [indicatorFrom] the snapshotIndicator() of the binding of the strip this one replaces
 */
// indicatorFrom: a snapshot taken from the strip before it was re-rendered; the new strip
// gets back its scroll position and focused tab, and its indicator slides from the old place.
/**
 * @param {HTMLElement} host
 * @param {BindWorkspaceTabsOptions} [options]
 */
export function bindWorkspaceTabs(host, { onSelect, onError, indicatorFrom } = {}) {
  const binding = bindOnce(host, 'workspace-tabs', ({ on }) => {
    let pending = false;
    on(host, 'click', async (event) => {
      const tab = event.target.closest?.('[data-qz-v2-tab]');
      if (!tab || tab.disabled || tab.getAttribute('aria-selected') === 'true' || pending) return;
      pending = true;
      try {
        await onSelect?.(tab.dataset.qzV2Tab, event);
      } finally {
        pending = false;
      }
    });
    on(host, 'keydown', (event) => {
      const tab = event.target.closest?.('[data-qz-v2-tab]');
      const strip = tab?.closest('.qz-v2-tabs');
      if (!strip) return;
      const enabled = [...strip.querySelectorAll(':scope > [data-qz-v2-tab]:not([disabled])')];
      const i = enabled.indexOf(tab);
      let next = null;
      if (event.key === 'ArrowRight') next = enabled[(i + 1) % enabled.length];
      else if (event.key === 'ArrowLeft') next = enabled[(i - 1 + enabled.length) % enabled.length];
      else if (event.key === 'Home') next = enabled[0];
      else if (event.key === 'End') next = enabled.at(-1);
      if (!next) return;
      event.preventDefault();
      next.focus();
    });

    const follower = followActiveTab(host, {
      strip: () => stripOf(host),
      active: selectedIn,
      keyOf: (tab) => tab.dataset.qzV2Tab,
      mark: (strip) => strip.querySelector(':scope > .qz-v2-tabs__indicator'),
      attributeFilter: ['aria-selected'],
      render: (strip, _tab, box, moving) => writeIndicator(strip, box, moving),
    });
    const strip = stripOf(host);
    if (strip && indicatorFrom) {
      const { x, width, scrollLeft, selectedId, focusedId } = indicatorFrom;
      const active = strip.ownerDocument.activeElement;
      const focusLost = !active || active === strip.ownerDocument.body || host.contains(active);
      if (focusLost && focusedId !== null && focusedId !== undefined) {
        const focusTab = [...strip.querySelectorAll(':scope > [data-qz-v2-tab]')].find((t) => t.dataset.qzV2Tab === focusedId);
        if (focusTab && !focusTab.disabled) focusTab.focus({ preventScroll: true });
      }
      if (Number.isFinite(scrollLeft)) strip.scrollLeft = scrollLeft;
      if (Number.isFinite(x) && width > 0) {
        writeIndicator(strip, { x, width }, false);
        void strip.offsetWidth; // the old place is the start of the slide
        follower.seed(selectedId);
      }
      follower.update();
    } else {
      follower.update({ animate: false });
    }
    return () => follower.destroy();
  }, { onError });
  binding.snapshotIndicator = () => snapshotOf(host);
  return binding;
}

const INTERACTIONS = ['select', 'none'];
const TAG = /<[a-z!/]/i;

/**
 * @typedef {object} WorkspaceTableColumn
 * @property {string} [label]
 * @property {string} [align] "end" aligns the column's cells to the end
 * @property {boolean} [primary] at most one column; with the "select" interaction its cells become open buttons (the first column when none is primary)
 */
/**
 * @typedef {object} WorkspaceTableCell
 * @property {string|number} [text] escaped
 * @property {string} [html] markup built by the kit, instead of text; not in the primary cell of a "select" table
 */
/**
 * @typedef {object} WorkspaceTableRow
 * @property {string|number} id
 * @property {WorkspaceTableCell[]} cells one a column
 * @property {boolean} [disabled]
 */
/**
 * @typedef {object} WorkspaceTableHtmlOptions
 * @property {string} [id]
 * @property {string} [label=''] the caption and the scrolling region's name
 * @property {WorkspaceTableColumn[]} columns required, not empty
 * @property {WorkspaceTableRow[]} [rows=[]]
 * @property {string|number} [selectedId] the row marked current
 * @property {import('../skeleton.js').CollectionState} [status] wins over state
 * @property {import('../skeleton.js').CollectionStateName} [state='ready'] as collectionStateHtml reads it; a ready table without rows is empty
 * @property {'select'|'none'} [interaction='none']
 * @property {'regular'|'compact'} [density='regular']
 */
/** @param {WorkspaceTableHtmlOptions} options */
export function workspaceTableHtml({ id, label = '', columns, rows = [], selectedId, status, state = 'ready', interaction = 'none', density = 'regular' } = {}) {
  if (!INTERACTIONS.includes(interaction)) throw new TypeError('Interaction inconnue');
  if (!['regular', 'compact'].includes(density)) throw new TypeError('Densité de tableau inconnue');
  if (!Array.isArray(columns) || !columns.length || columns.filter((c) => c.primary).length > 1) throw new TypeError('Colonnes requises, une seule colonne principale');
  const primary = Math.max(0, columns.findIndex((c) => c.primary));
  const head = columns.map((c) => `<th scope="col"${c.align === 'end' ? ' class="is-end"' : ''}>${esc(c.label ?? '')}</th>`).join('');
  const body = rows.map((row) => {
    if (!Array.isArray(row.cells) || row.cells.length !== columns.length) throw new TypeError('Une cellule est requise par colonne');
    const cells = row.cells.map((cell, i) => {
      const align = columns[i].align === 'end' ? ' class="is-end"' : '';
      if (interaction === 'select' && i === primary) {
        if (cell.html !== undefined || TAG.test(String(cell.text ?? ''))) throw new TypeError('La cellule principale attend du texte, sans contrôle imbriqué');
        return `<td${align}><button type="button" class="qz-v2-table__open" data-qz-v2-open${row.disabled ? ' disabled' : ''}>${esc(cell.text ?? '')}</button></td>`;
      }
      return `<td${align}>${cell.html ?? esc(cell.text ?? '')}</td>`;
    }).join('');
    const current = row.id === selectedId ? ' aria-current="true"' : '';
    return `<tr data-qz-v2-row="${esc(row.id)}"${current}${row.disabled ? ' aria-disabled="true"' : ''}>${cells}</tr>`;
  }).join('');
  const stateHtml = collectionStateHtml(status ?? state, { rows, shape: 'table', columns: columns.length });
  const content = stateHtml || `<div class="qz-v2-table__scroll" role="region" tabindex="0" aria-label="${esc(label)}"><table class="qz-v2-table__grid"><caption>${esc(label)}</caption><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table></div>`;
  return `<section class="qz-v2-table${density === 'compact' ? ' qz-v2-table--compact' : ''}"${id ? ` id="${esc(id)}"` : ''}>${content}</section>`;
}

// The context menu: one at a time, closed by a click or context menu outside it, a scroll
// or Escape from the next turn of the event loop; choosing closes it and runs the action.
let contextMenu = null;

export function closeContextMenu() {
  if (!contextMenu) return;
  const current = contextMenu;
  contextMenu = null;
  current.teardown();
  current.el.remove();
}

/**
 * @typedef {object} ContextMenuAction
 * @property {string} [label] markup, written as it is
 * @property {string} [shortLabel] escaped, after the label
 * @property {string} [kind] "danger" marks the item
 * @property {boolean} [disabled]
 * @property {() => void} [action] run after the menu closes
 */
/**
 * @typedef {ContextMenuAction|'-'} ContextMenuEntry
 * "-" draws a separator.
 */
/**
 * @param {number} x
 * @param {number} y
 * @param {ContextMenuEntry[]} [entries=[]]
 */
export function openContextMenu(x, y, entries = []) {
  closeContextMenu();
  const doc = globalThis.document;
  const view = doc.defaultView;
  const el = doc.createElement('div');
  el.className = 'qz-context-menu';
  el.setAttribute('role', 'menu');
  const actions = [];
  el.innerHTML = entries.map((entry) => {
    if (entry === '-') return '<div class="qz-context-menu__sep" role="separator"></div>';
    actions.push(entry);
    const index = actions.length - 1;
    return `<button type="button" role="menuitem" class="qz-context-menu__item${entry.kind === 'danger' ? ' is-danger' : ''}" data-index="${index}"${entry.disabled ? ' disabled' : ''}><span class="qz-context-menu__label">${entry.label ?? ''}</span>${entry.shortLabel ? `<span class="qz-context-menu__short">${esc(entry.shortLabel)}</span>` : ''}</button>`;
  }).join('');
  el.style.left = `${Math.round(x)}px`;
  el.style.top = `${Math.round(y)}px`;
  doc.body.append(el);
  const box = el.getBoundingClientRect();
  const margin = 8;
  if (x + box.width > view.innerWidth - margin) el.style.left = `${Math.round(Math.max(4, view.innerWidth - margin - box.width))}px`;
  if (y + box.height > view.innerHeight - margin) el.style.top = `${Math.round(Math.max(4, view.innerHeight - margin - box.height))}px`;

  el.addEventListener('click', (event) => {
    const item = event.target.closest?.('[data-index]');
    if (!item || item.disabled) return;
    const action = actions[Number(item.dataset.index)]?.action;
    closeContextMenu();
    action?.();
  });
  const outside = (event) => { if (!el.contains(event.target)) closeContextMenu(); };
  const onKey = (event) => { if (event.key === 'Escape') { event.preventDefault(); closeContextMenu(); } };
  const onScroll = () => closeContextMenu();
  let armed = false;
  const timer = setTimeout(() => {
    armed = true;
    doc.addEventListener('click', outside, true);
    doc.addEventListener('contextmenu', outside, true);
    doc.addEventListener('keydown', onKey, true);
    view.addEventListener('scroll', onScroll, true);
  }, 0);
  const handle = {
    el,
    teardown: () => {
      clearTimeout(timer);
      if (!armed) return;
      doc.removeEventListener('click', outside, true);
      doc.removeEventListener('contextmenu', outside, true);
      doc.removeEventListener('keydown', onKey, true);
      view.removeEventListener('scroll', onScroll, true);
    },
  };
  contextMenu = handle;
  el.querySelector('[role="menuitem"]:not([disabled])')?.focus();
  return el;
}
export * from './workspaceCommands.js';
export * from './paneRows.js';
export * from './workspaceList.js';
export * from './scrollLists.js';
export * from './workspaceFilters.js';
export * from './workspaceSections.js';
export * from './documentWorkshop.js';
export * from './workspaceMenus.js';
export * from './disclosure.js';
export * from './tabsHighlight.js';
export * from './workspaceHeader.js';
export * from './workspaceDetail.js';
export * from './centerHeader.js';
