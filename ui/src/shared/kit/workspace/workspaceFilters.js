// Filter bars, filter slots, the segmented filter (radio group with a sliding indicator)
// and facet filters (one drop-down per facet).
import { assertUniqueIds, esc, requireKey } from '../guards.js';
import { bindOnce } from '../bind.js';
import { renderIcon } from '../icons.js';
import { workspaceCommandsHtml } from './workspaceCommands.js';
import { prefersReducedMotion } from '../motion.js';

const filled = (value) => value !== undefined && value !== null && value !== '';

/**
 * @typedef {object} WorkspaceFilterSearch
 * @property {string|number} [id]
 * @property {string} [label] the field's aria-label
 * @property {string} [placeholder] the label, else "Rechercher", when absent
 */
/**
 * @typedef {object} WorkspaceFilterOption
 * @property {string|number} value
 * @property {string} [label] the value when absent
 * @property {boolean} [disabled]
 */
/**
 * @typedef {object} WorkspaceFilterField
 * @property {string|number} id required, unique in the bar (data-qz-v2-filter)
 * @property {string} [label] the select's aria-label; the id when absent
 * @property {WorkspaceFilterOption[]} [options]
 * @property {string|number} [value] the selected option
 * @property {boolean} [disabled]
 */
/**
 * @typedef {object} WorkspaceFiltersHtmlOptions
 * @property {WorkspaceFilterSearch} [search] a search field, none when absent
 * @property {WorkspaceFilterField[]} [fields=[]] one select each
 * @property {string} [contextHtml=''] left out when empty
 * @property {string} [summary=''] the live summary line
 * @property {import('./workspaceCommands.js').WorkspaceCommand[]} [actions=[]] the bar's command group
 */
/** @param {WorkspaceFiltersHtmlOptions} [options] */
export function workspaceFiltersHtml({ search, fields = [], contextHtml = '', summary = '', actions = [] } = {}) {
  assertUniqueIds(fields.map((f) => f?.id));
  const searchHtml = search
    ? `<input type="search" class="input qz-v2-filters__search"${filled(search.id) ? ` id="${esc(search.id)}"` : ''} data-qz-v2-search`
      + ` placeholder="${esc(search.placeholder || search.label || 'Rechercher')}"${search.label ? ` aria-label="${esc(search.label)}"` : ''}>`
    : '';
  const fieldsHtml = fields.map((field) => {
    const options = (field.options ?? []).map((o) => `<option value="${esc(o.value)}"${String(o.value) === String(field.value) ? ' selected' : ''}${o.disabled ? ' disabled' : ''}>${esc(o.label ?? o.value)}</option>`).join('');
    return `<select class="input qz-v2-filters__field" data-qz-v2-filter="${esc(field.id)}" aria-label="${esc(field.label ?? field.id)}"${field.disabled ? ' disabled' : ''}>${options}</select>`;
  }).join('');
  const context = contextHtml ? `<div class="qz-v2-filters__context">${contextHtml}</div>` : '';
  return `<div class="qz-v2-filters">${searchHtml}${fieldsHtml}${context}${workspaceCommandsHtml(actions, 'Actions des filtres')}`
    + `<p class="qz-v2-filters__summary" role="status" aria-live="polite">${esc(summary)}</p></div>`;
}

/**
 * @typedef {object} FilterSlotHtmlOptions
 * @property {string|number} [id]
 * @property {boolean} [hidden=false]
 */
/** @param {FilterSlotHtmlOptions} [options] */
export function filterSlotHtml({ id, hidden = false } = {}) {
  return `<div class="qz-v2-filter-slot"${filled(id) ? ` id="${esc(id)}"` : ''} data-qz-v2-filter-slot${hidden ? ' hidden' : ''}></div>`;
}

/**
 * @typedef {object} FilterSlotSummaryOptions
 * @property {string|number} [text=''] the summary is removed when empty
 * @property {string} [iconHtml='']
 */
// Writes (or, without text, removes) the summary of a filter slot; answers its element.
/**
 * @param {HTMLElement} host the filter slot
 * @param {FilterSlotSummaryOptions} [options]
 */
export function setFilterSlotSummary(host, { text = '', iconHtml = '' } = {}) {
  let summary = host.querySelector(':scope > .qz-v2-filter-slot__summary');
  if (!filled(text)) {
    summary?.remove();
    return null;
  }
  if (!summary) {
    summary = host.ownerDocument.createElement('p');
    summary.className = 'qz-v2-filter-slot__summary';
    summary.setAttribute('role', 'status');
    summary.setAttribute('aria-live', 'polite');
    host.append(summary);
  }
  summary.innerHTML = `${iconHtml ? `<span class="qz-v2-filter-slot__icon" aria-hidden="true">${iconHtml}</span>` : ''}<span class="qz-v2-filter-slot__text">${esc(text)}</span>`;
  return summary;
}


function segmentedMarkup({ id, label = '', showLabel, options }) {
  const key = requireKey(id);
  assertUniqueIds(options.map((o) => o?.value));
  const labelId = `${key}-label`;
  const name = showLabel && label ? ` aria-labelledby="${esc(labelId)}"` : label ? ` aria-label="${esc(label)}"` : '';
  const head = showLabel && label ? `<span class="qz-seg-filter__label" id="${esc(labelId)}">${esc(label)}</span>` : '';
  const items = options.map((o) => `<label class="qz-seg-filter__option"><input type="radio" class="qz-seg-filter__input" name="${esc(key)}" value="${esc(o.value)}"`
    + `${o.accessibleLabel ? ` aria-label="${esc(o.accessibleLabel)}"` : ''}>${o.iconHtml ? `<span class="qz-seg-filter__icon" aria-hidden="true">${o.iconHtml}</span>` : ''}`
    + `<span class="qz-seg-filter__text">${esc(o.label ?? o.value)}</span></label>`).join('');
  return `<div class="qz-seg-filter" role="radiogroup"${name} data-qz-seg-filter="${esc(key)}">${head}<div class="qz-seg-filter__track"><span class="qz-seg-filter__indicator" aria-hidden="true" hidden></span>${items}</div></div>`;
}

const segmentedMounts = new WeakMap();

/**
 * @typedef {object} SegmentedFilterOption
 * @property {string|number} value required, unique in the filter
 * @property {string} [label] the value when absent
 * @property {string} [accessibleLabel] the radio's aria-label
 * @property {string} [iconHtml]
 */
/**
 * @typedef {object} MountSegmentedFilterOptions
 * @property {string|number} id required: the radios' name and the base of the label's id
 * @property {string} [label] the group's name
 * @property {boolean} [showLabel=true] false names the group without showing its label
 * @property {string|number|null} [value] the checked option; none when undefined or null
 * @property {SegmentedFilterOption[]} [options=[]]
 * @property {(value: string) => unknown} [onSelect] the value of the option checked by the user
 */
// Mounts (or, with the same markup, only updates) a segmented filter in `host`.
/**
 * @param {HTMLElement} host
 * @param {MountSegmentedFilterOptions} options
 */
export function mountSegmentedFilter(host, { id, label, showLabel = true, value, options = [], onSelect } = {}) {
  const markup = segmentedMarkup({ id, label, showLabel, options });
  const previous = segmentedMounts.get(host);
  if (previous && previous.markup === markup && previous.root.isConnected && host.contains(previous.root)) {
    previous.handle.update(value, onSelect);
    return previous.handle;
  }
  const doc = host.ownerDocument;
  const view = doc.defaultView;
  const active = doc.activeElement;
  const focusedValue = active && host.contains(active) && active.matches('.qz-seg-filter__input') ? active.value : null;
  previous?.handle.destroy();
  host.innerHTML = markup;
  const root = host.querySelector('.qz-seg-filter');
  const indicator = root.querySelector('.qz-seg-filter__indicator');
  const inputs = [...root.querySelectorAll('.qz-seg-filter__input')];
  let callback = onSelect;
  let observer = null;

  const place = (animate) => {
    const checked = inputs.find((input) => input.checked);
    const option = checked?.closest('.qz-seg-filter__option');
    if (!option || !option.offsetWidth || !option.offsetHeight) {
      indicator.hidden = true;
      return;
    }
    const wasHidden = indicator.hidden;
    indicator.hidden = false;
    indicator.classList.toggle('is-moving', Boolean(animate) && !wasHidden && !prefersReducedMotion(view));
    indicator.style.setProperty('--seg-indicator-x', `${option.offsetLeft}px`);
    indicator.style.setProperty('--seg-indicator-y', `${option.offsetTop}px`);
    indicator.style.setProperty('--seg-indicator-w', `${option.offsetWidth}px`);
    indicator.style.setProperty('--seg-indicator-h', `${option.offsetHeight}px`);
  };
  const mark = (next) => {
    let changed = false;
    for (const input of inputs) {
      const on = next !== undefined && next !== null && input.value === String(next);
      if (input.checked !== on) changed = true;
      input.checked = on;
      input.closest('.qz-seg-filter__option').classList.toggle('is-checked', on);
    }
    return changed;
  };

  const binding = bindOnce(host, 'segmented-filter', ({ on }) => {
    on(root, 'change', (event) => {
      const input = event.target.closest?.('.qz-seg-filter__input');
      if (!input?.checked) return undefined;
      mark(input.value);
      place(true);
      return callback?.(input.value);
    });
    on(indicator, 'transitionend', () => indicator.classList.remove('is-moving'));
    if (view.ResizeObserver) {
      observer = new view.ResizeObserver(() => place(false));
      observer.observe(root);
    }
    return () => observer?.disconnect();
  });

  const handle = {
    update(nextValue, nextOnSelect) {
      if (nextOnSelect !== undefined) callback = nextOnSelect;
      if (mark(nextValue)) place(true);
      else place(false);
    },
    destroy() {
      binding.destroy();
      if (segmentedMounts.get(host)?.handle === handle) segmentedMounts.delete(host);
    },
  };
  segmentedMounts.set(host, { markup, root, handle });
  mark(value);
  place(false);
  if (focusedValue !== null) inputs.find((input) => input.value === focusedValue)?.focus();
  return handle;
}

// Facet filters. One click listener per document closes the open menus a click lands
// outside of.
const facetDocuments = new WeakSet();

function closeFacet(facet) {
  facet.classList.remove('is-open');
  facet.querySelector('.qz-facet__menu').hidden = true;
  facet.querySelector('.qz-facet__trigger').setAttribute('aria-expanded', 'false');
}

function watchFacetClicks(doc) {
  if (facetDocuments.has(doc)) return;
  facetDocuments.add(doc);
  doc.addEventListener('click', (event) => {
    for (const facet of doc.querySelectorAll('.qz-facet.is-open')) {
      if (!facet.contains(event.target)) closeFacet(facet);
    }
  });
}

function facetMark(option) {
  if (!option) return '';
  if (option.dot) return '<span class="qz-facet__dot" aria-hidden="true"></span>';
  return option.icon ? renderIcon(option.icon) : '';
}

const countHtml = (option) => (filled(option?.count) ? `<span class="qz-facet__count">${esc(option.count)}</span>` : '');
const toneAttr = (option) => (filled(option?.tone) ? ` data-tone="${esc(option.tone)}"` : '');

function facetHtml(facet, chevronHtml) {
  const key = requireKey(facet.facet);
  const options = facet.options ?? [];
  const chosen = filled(facet.current) ? options.find((o) => String(o.value) === String(facet.current)) : undefined;
  const facetLabel = facet.facetLabel ?? key;
  const name = chosen ? `${facetLabel} : ${chosen.label ?? chosen.value}` : facetLabel;
  const trigger = `<button type="button" class="qz-facet__trigger${chosen ? ' has-value' : ''}" data-qz-facet-trigger aria-haspopup="true" aria-expanded="false" aria-label="${esc(name)}"${toneAttr(chosen)}>`
    + `${facetMark(chosen)}<span class="qz-facet__label">${esc(chosen ? chosen.label ?? chosen.value : facetLabel)}</span>${countHtml(chosen)}`
    + `${chevronHtml ? `<span class="qz-facet__chevron" aria-hidden="true">${chevronHtml}</span>` : ''}</button>`;
  const items = options.map((o) => {
    const current = filled(facet.current) && String(o.value) === String(facet.current);
    return `<button type="button" class="qz-facet__option" data-qz-facet-option="${esc(o.value)}" aria-pressed="${current}"${toneAttr(o)}>${facetMark(o)}<span class="qz-facet__option-label">${esc(o.label ?? o.value)}</span>${countHtml(o)}</button>`;
  }).join('');
  return `<div class="qz-facet" data-qz-facet="${esc(key)}">${trigger}<div class="qz-facet__menu" role="group" aria-label="${esc(facetLabel)}" hidden>${items}</div></div>`;
}

/**
 * @typedef {object} FacetOption
 * @property {string|number} value
 * @property {string} [label] the value when absent
 * @property {string} [icon] icon name; not shown with dot
 * @property {boolean} [dot] a dot instead of an icon
 * @property {string|number} [count] left out when undefined, null or ''
 * @property {string} [tone] written as data-tone
 */
/**
 * @typedef {object} FacetFilter
 * @property {string|number} facet required, unique among the facets
 * @property {string} [facetLabel] the trigger's label and the menu's name; the facet when absent
 * @property {FacetOption[]} [options]
 * @property {string|number} [current] the chosen option's value
 * @property {(value: string|number) => unknown} [onSelect] the newly chosen value
 */
/**
 * @typedef {object} MountFacetFiltersOptions
 * @property {string} [chevronHtml] the triggers' chevron; the "chevron-down" icon when absent, none when empty
 */
// Mounts one drop-down per facet in `host`; re-mounting keeps the focus on the same facet.
/**
 * @param {HTMLElement} host
 * @param {FacetFilter[]} [facets=[]]
 * @param {MountFacetFiltersOptions} [options]
 */
export function mountFacetFilters(host, facets = [], { chevronHtml = renderIcon('chevron-down') } = {}) {
  assertUniqueIds(facets.map((f) => f?.facet));
  const doc = host.ownerDocument;
  watchFacetClicks(doc);
  const active = doc.activeElement;
  const focusedFacet = active && host.contains(active) ? active.closest('[data-qz-facet]')?.dataset.qzFacet : undefined;
  const state = facets.map((f) => ({ ...f }));
  host.innerHTML = state.map((f) => facetHtml(f, chevronHtml)).join('');
  const elementOf = (key) => [...host.querySelectorAll('[data-qz-facet]')].find((el) => el.dataset.qzFacet === key);
  if (focusedFacet !== undefined) elementOf(focusedFacet)?.querySelector('[data-qz-facet-trigger]').focus();

  return bindOnce(host, 'facet-filters', ({ on }) => {
    on(host, 'click', (event) => {
      const el = event.target.closest?.('[data-qz-facet]');
      if (!el || !host.contains(el)) return undefined;
      const trigger = event.target.closest('[data-qz-facet-trigger]');
      if (trigger) {
        const opening = !el.classList.contains('is-open');
        for (const other of host.querySelectorAll('.qz-facet.is-open')) closeFacet(other);
        if (opening) {
          el.classList.add('is-open');
          el.querySelector('.qz-facet__menu').hidden = false;
          trigger.setAttribute('aria-expanded', 'true');
        }
        return undefined;
      }
      const option = event.target.closest('[data-qz-facet-option]');
      if (!option) return undefined;
      const facet = state.find((f) => String(f.facet) === el.dataset.qzFacet);
      const value = option.dataset.qzFacetOption;
      const changed = String(facet.current ?? '') !== value;
      closeFacet(el);
      if (changed) {
        const chosen = (facet.options ?? []).find((o) => String(o.value) === value);
        facet.current = chosen ? chosen.value : value;
        el.outerHTML = facetHtml(facet, chevronHtml);
      }
      elementOf(el.dataset.qzFacet)?.querySelector('[data-qz-facet-trigger]').focus();
      return changed ? facet.onSelect?.(facet.current) : undefined;
    });
    on(host, 'keydown', (event) => {
      if (event.key !== 'Escape') return;
      const el = event.target.closest?.('.qz-facet.is-open');
      if (!el || !host.contains(el)) return;
      event.preventDefault();
      event.stopPropagation();
      closeFacet(el);
      el.querySelector('[data-qz-facet-trigger]').focus();
    });
  });
}
