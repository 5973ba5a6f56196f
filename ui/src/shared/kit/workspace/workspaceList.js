// Workspace lists: rows (optionally in labelled groups) with an open button or a passive
// block, row actions optionally behind a reveal toggle, and the "record" layout of the
// side panes. The collection binding also serves the workspace tables (same row and open
// button attributes).
import { assertUniqueIds, esc, requireKey } from '../guards.js';
import { bindOnce } from '../bind.js';
import { renderIcon } from '../icons.js';
import { tooltipAttributes } from '../blocks.js';
import { collectionStateHtml } from '../skeleton.js';
import { recordRowHtml } from './paneRows.js';

const INTERACTIONS = ['select', 'none'];
const LAYOUTS = ['standard', 'record'];
const ROW = '[data-qz-v2-row]';
const COLLECTION = '.qz-v2-list, .qz-v2-table';
let anonymous = 0;

function checkOptions(interaction, rowLayout) {
  if (!INTERACTIONS.includes(interaction)) throw new TypeError('Interaction inconnue');
  if (!LAYOUTS.includes(rowLayout) || (rowLayout === 'record' && interaction === 'select')) {
    throw new TypeError('Présentation de ligne inconnue');
  }
}

const filled = (value) => value !== undefined && value !== null && value !== '';

function mainHtml(row, interaction) {
  const leading = row.leadingHtml ? `<span class="qz-v2-list__leading">${row.leadingHtml}</span>` : '';
  const metaBody = row.metaHtml ?? (filled(row.meta) ? esc(row.meta) : '');
  const meta = metaBody ? `<span class="qz-v2-list__meta">${metaBody}</span>` : '';
  const details = row.detailsHtml ? `<span class="qz-v2-list__details">${row.detailsHtml}</span>` : '';
  const trailing = row.trailingHtml ? `<span class="qz-v2-list__trailing">${row.trailingHtml}</span>` : '';
  const label = esc(row.label ?? '');
  const body = `${leading}<span class="qz-v2-list__text"><span class="qz-v2-list__label"${tooltipAttributes(row.label)}>${label}</span>${meta}${details}</span>${trailing}`;
  if (interaction === 'select') {
    return `<button type="button" class="qz-v2-list__main" data-qz-v2-open${row.disabled ? ' disabled' : ''}>${body}</button>`;
  }
  return `<div class="qz-v2-list__main">${body}</div>`;
}

function recordHtml(row) {
  return recordRowHtml({
    label: row.label ?? '',
    sublabel: row.meta,
    leadingHtml: row.leadingHtml,
    extrasHtml: row.detailsHtml,
    trailingHtml: row.trailingHtml,
    className: 'qz-v2-list__main',
  });
}

function actionsHtml(row, ctx, groupLabel) {
  if (!row.actionsHtml) return '';
  if (!ctx.revealActionsLabel) return `<div class="qz-v2-list__actions">${row.actionsHtml}</div>`;
  const actionsId = `${ctx.idBase}-actions-${encodeURIComponent(row.id)}`;
  const name = [ctx.revealActionsLabel, groupLabel, row.label ?? ''].filter(filled).join(' · ');
  return `<button type="button" class="qz-v2-list__reveal" data-qz-v2-reveal aria-expanded="false" aria-controls="${esc(actionsId)}" aria-label="${esc(name)}">${renderIcon('dots')}</button>`
    + `<div class="qz-v2-list__actions" id="${esc(actionsId)}">${row.actionsHtml}</div>`;
}

function rowHtml(row, ctx, groupLabel) {
  const id = requireKey(row.id);
  const current = ctx.selectedId !== undefined && ctx.selectedId !== null && String(ctx.selectedId) === id;
  const cls = `qz-v2-list__row${row.actionsHtml && ctx.revealActionsLabel ? ' has-reveal' : ''}${row.disabled ? ' is-disabled' : ''}`;
  const main = ctx.rowLayout === 'record' ? recordHtml(row) : mainHtml(row, ctx.interaction);
  return `<li class="${cls}" data-qz-v2-row="${esc(id)}"${current ? ' aria-current="true"' : ''}${row.disabled ? ' aria-disabled="true"' : ''}>${main}${actionsHtml(row, ctx, groupLabel)}</li>`;
}

const itemsHtml = (rows, ctx, groupLabel) => `<ul class="qz-v2-list__items">${rows.map((row) => rowHtml(row, ctx, groupLabel)).join('')}</ul>`;

/**
 * @typedef {object} WorkspaceListRow
 * @property {string|number} id required, unique in the list
 * @property {string} [label]
 * @property {string|number} [meta] escaped; the sub-label in the "record" layout
 * @property {string} [metaHtml] markup instead of meta ("standard" layout)
 * @property {string} [leadingHtml]
 * @property {string} [detailsHtml] the extras in the "record" layout
 * @property {string} [trailingHtml]
 * @property {string} [actionsHtml] the row's actions, behind a reveal toggle when revealActionsLabel is given
 * @property {boolean} [disabled]
 */
/**
 * @typedef {object} WorkspaceListGroup
 * @property {string} [label] the group's label and accessible name
 * @property {WorkspaceListRow[]} rows groups without rows are left out
 */
/**
 * @typedef {object} WorkspaceListHtmlOptions
 * @property {string} [id] also the base of the rows' action ids
 * @property {string} [label=''] the list's aria-label
 * @property {WorkspaceListRow[]} [rows] either rows or groups
 * @property {WorkspaceListGroup[]} [groups]
 * @property {string|number} [selectedId] the row marked current
 * @property {import('../skeleton.js').CollectionState} [status] wins over state
 * @property {import('../skeleton.js').CollectionStateName} [state='ready'] as collectionStateHtml reads it; a ready list without rows is empty
 * @property {'select'|'none'} [interaction='none'] "select" makes each row's main part an open button (not with the "record" layout)
 * @property {string} [revealActionsLabel] puts each row's actions behind a toggle with this name
 * @property {'standard'|'record'} [rowLayout='standard']
 */
/** @param {WorkspaceListHtmlOptions} [options] */
export function workspaceListHtml({ id, label = '', rows, groups, selectedId, status, state = 'ready', interaction = 'none', revealActionsLabel, rowLayout = 'standard' } = {}) {
  checkOptions(interaction, rowLayout);
  const grouped = groups !== undefined;
  if ((rows !== undefined && grouped) || (grouped ? !Array.isArray(groups) || groups.some((g) => !Array.isArray(g?.rows)) : !Array.isArray(rows ?? []))) {
    throw new TypeError('Une liste attend des lignes ou des groupes de lignes');
  }
  const kept = grouped ? groups.filter((g) => g.rows.length) : null;
  const allRows = grouped ? kept.flatMap((g) => g.rows) : rows ?? [];
  assertUniqueIds(allRows.map((row) => row?.id));
  const ctx = { selectedId, interaction, rowLayout, revealActionsLabel, idBase: id ? String(id) : `qz-v2-list-${++anonymous}` };
  const stateHtml = collectionStateHtml(status ?? state, { rows: allRows, shape: 'list' });
  const content = stateHtml || (grouped
    ? kept.map((g) => `<div class="qz-v2-list__group" role="group"${filled(g.label) ? ` aria-label="${esc(g.label)}"` : ''}>${filled(g.label) ? `<p class="qz-v2-list__group-label" aria-hidden="true">${esc(g.label)}</p>` : ''}${itemsHtml(g.rows, ctx, g.label)}</div>`).join('')
    : itemsHtml(allRows, ctx, ''));
  const cls = `qz-v2-list${rowLayout === 'record' ? ' qz-v2-list--record' : ''}${grouped ? ' qz-v2-list--grouped' : ''}`;
  return `<section class="${cls}"${id ? ` id="${esc(id)}"` : ''}${label ? ` aria-label="${esc(label)}"` : ''} data-qz-v2-interaction="${interaction}" data-qz-v2-layout="${rowLayout}" data-qz-v2-id-base="${esc(ctx.idBase)}">${content}</section>`;
}

/**
 * @typedef {object} AppendWorkspaceRowsOptions
 * @property {WorkspaceListRow[]} [rows=[]] ids unique with the rows already there
 * @property {string|number} [selectedId] the row marked current
 * @property {string} [revealActionsLabel] as workspaceListHtml reads it
 */
// Appends rows to a mounted, ungrouped list (one that shows a collection state gets its
// row list back) and answers the new row elements.
/**
 * @param {HTMLElement} list a mounted, ungrouped list, or an element inside it
 * @param {AppendWorkspaceRowsOptions} [options]
 */
export function appendWorkspaceRows(list, { rows = [], selectedId, revealActionsLabel } = {}) {
  const section = list?.isConnected ? list.closest?.('.qz-v2-list') : null;
  if (!section || section.classList.contains('qz-v2-list--grouped')) throw new TypeError('Une liste non groupée montée est requise');
  if (!Array.isArray(rows)) throw new TypeError('Une liste attend des lignes ou des groupes de lignes');
  const existing = [...section.querySelectorAll(ROW)].map((row) => row.dataset.qzV2Row);
  assertUniqueIds([...existing, ...rows.map((row) => row?.id)]);
  const ctx = {
    selectedId,
    interaction: section.dataset.qzV2Interaction ?? 'none',
    rowLayout: section.dataset.qzV2Layout ?? 'standard',
    revealActionsLabel,
    idBase: section.dataset.qzV2IdBase || section.id || `qz-v2-list-${++anonymous}`,
  };
  checkOptions(ctx.interaction, ctx.rowLayout);
  let items = section.querySelector(':scope > .qz-v2-list__items');
  if (!items) {
    section.innerHTML = itemsHtml([], ctx, '');
    items = section.querySelector(':scope > .qz-v2-list__items');
  }
  const doc = section.ownerDocument;
  const template = doc.createElement('template');
  template.innerHTML = rows.map((row) => rowHtml(row, ctx, '')).join('');
  const added = [...template.content.children];
  items.append(template.content);
  const current = added.find((row) => row.hasAttribute('aria-current'));
  if (current) setWorkspaceSelection(section, current.dataset.qzV2Row);
  return added;
}

// Marks the row `id` of a list or table as current (no id clears the mark); given a row,
// selects that row in its collection. Answers the selected row or null.
export function setWorkspaceSelection(target, id) {
  const isRow = target.matches?.(ROW);
  const scope = isRow ? target.closest(COLLECTION) ?? target.parentElement : target;
  const wanted = isRow && id === undefined ? target.dataset.qzV2Row : id;
  let selected = null;
  for (const row of scope.querySelectorAll(ROW)) {
    const on = wanted !== undefined && wanted !== null && row.dataset.qzV2Row === String(wanted);
    if (on) {
      row.setAttribute('aria-current', 'true');
      selected = row;
    } else row.removeAttribute('aria-current');
  }
  return selected;
}

/**
 * @typedef {object} BindWorkspaceCollectionOptions
 * @property {(rowId: string, event: Event) => unknown} [onActivate] an open button's row, on the next turn of the event loop; a rejection goes to onError
 * @property {(error: unknown) => void} [onError] as bindOnce reads it
 */
// Reveal toggles flip; an open button calls onActivate(row id, event) on the next turn of
// the event loop, and only while the binding is alive.
/**
 * @param {HTMLElement} host
 * @param {BindWorkspaceCollectionOptions} [options]
 */
export function bindWorkspaceCollection(host, { onActivate, onError } = {}) {
  return bindOnce(host, 'workspace-collection', ({ on, isAlive, report }) => {
    const view = host.ownerDocument.defaultView;
    const timers = new Set();
    on(host, 'click', (event) => {
      const toggle = event.target.closest?.('[data-qz-v2-reveal]');
      if (toggle && host.contains(toggle)) {
        toggle.setAttribute('aria-expanded', String(toggle.getAttribute('aria-expanded') !== 'true'));
        return;
      }
      const open = event.target.closest?.('[data-qz-v2-open]');
      if (!open || !host.contains(open) || open.disabled || open.getAttribute('aria-disabled') === 'true') return;
      const row = open.closest(ROW);
      if (!row) return;
      const rowId = row.dataset.qzV2Row;
      const timer = view.setTimeout(() => {
        timers.delete(timer);
        if (!isAlive()) return;
        try {
          const out = onActivate?.(rowId, event);
          if (out && typeof out.then === 'function') out.catch((error) => isAlive() && report(error));
        } catch (error) {
          report(error);
        }
      }, 0);
      timers.add(timer);
    });
    return () => {
      for (const timer of timers) view.clearTimeout(timer);
      timers.clear();
    };
  }, { onError });
}
