// Loading skeletons and the states of a collection (loading, empty, error, unavailable).
import { classNames, esc, oneOf } from './guards.js';
import { renderIcon } from './icons.js';

const SHAPES = { block: 2, lines: 3, list: 6, cards: 3, table: 5, sections: 3, detail: 2, inline: 1 };
const LENGTHS = ['long', 'medium', 'short'];
const bar = (kind = 'long') => `<span class="qz-skeleton__bar qz-skeleton__bar--${kind}"></span>`;

function checkInteger(value, min, max, message) {
  if (!Number.isInteger(value) || value < min || value > max) throw new TypeError(message);
}

function shapeBody(shape, count, columns) {
  const rows = Array.from({ length: count }, (_, i) => i);
  switch (shape) {
    case 'lines':
      return rows.map((i) => bar(count > 1 && i === count - 1 ? 'short' : 'long')).join('');
    case 'list':
      return rows.map((i) => `<span class="qz-skeleton__row"><span class="qz-skeleton__avatar"></span><span class="qz-skeleton__stack">${bar(LENGTHS[i % 3])}${bar(LENGTHS[(i + 1) % 3])}</span></span>`).join('');
    case 'cards':
      return rows.map(() => `<span class="qz-skeleton__card">${bar('heading')}${bar()}${bar('short')}</span>`).join('');
    case 'table': {
      const head = `<span class="qz-skeleton__row qz-skeleton__row--head">${Array.from({ length: columns }, () => bar('short')).join('')}</span>`;
      return head + rows.map((i) => `<span class="qz-skeleton__row">${Array.from({ length: columns }, (_, c) => bar(LENGTHS[(i + c) % 3])).join('')}</span>`).join('');
    }
    case 'sections':
      return rows.map(() => `<span class="qz-skeleton__section">${bar('heading')}${bar()}${bar()}${bar('short')}</span>`).join('');
    case 'detail':
      return `<span class="qz-skeleton__row"><span class="qz-skeleton__avatar qz-skeleton__avatar--large"></span><span class="qz-skeleton__stack">${bar('title')}${bar('short')}</span></span>`
        + rows.map(() => `<span class="qz-skeleton__section">${bar('heading')}${bar()}${bar('short')}</span>`).join('');
    case 'inline':
      return bar('medium');
    default:
      return bar('heading') + rows.map((i) => bar(i === count - 1 ? 'short' : 'long')).join('');
  }
}

/**
 * @typedef {object} SkeletonHtmlOptions
 * @property {'block'|'lines'|'list'|'cards'|'table'|'sections'|'detail'|'inline'} [shape='block']
 * @property {number} [count] whole number of items, 1 to 40; the shape's own count when absent
 * @property {number} [columns=4] whole number, 1 to 12 (tables)
 * @property {string} [label='Chargement…'] the status's aria-label
 * @property {boolean} [stateMarker=false] marks it as a collection in the "loading" state
 */
/** @param {SkeletonHtmlOptions} [options] */
export function skeletonHtml({ shape = 'block', count, columns = 4, label = 'Chargement…', stateMarker = false } = {}) {
  if (!Object.hasOwn(SHAPES, shape)) throw new TypeError(`Forme de squelette inconnue : ${shape}`);
  const n = count ?? SHAPES[shape];
  checkInteger(n, 1, 40, 'Le nombre d’éléments du squelette doit être un entier entre 1 et 40');
  checkInteger(columns, 1, 12, 'Le nombre de colonnes doit être un entier entre 1 et 12');
  const tag = shape === 'inline' ? 'span' : 'div';
  const marker = stateMarker ? ' data-qz-v2-collection-state="loading"' : '';
  return `<${tag} class="qz-skeleton qz-skeleton--${shape}" role="status" aria-busy="true" aria-label="${esc(label)}"${marker}><span class="qz-skeleton__body" aria-hidden="true">${shapeBody(shape, n, columns)}</span></${tag}>`;
}

export const COLLECTION_STATES = ['ready', 'loading', 'empty', 'error', 'unavailable'];
const STATE_DEFAULTS = {
  loading: { title: 'Chargement…', icon: null },
  empty: { title: 'Rien ici pour l’instant', icon: 'inbox' },
  error: { title: 'Ça n’a pas chargé', icon: 'alert', text: 'Réessayez dans un instant.' },
  unavailable: { title: 'Pas encore disponible', icon: 'hourglass' },
};

/** @typedef {'ready'|'loading'|'empty'|'error'|'unavailable'} CollectionStateName */
/** @typedef {CollectionStateName|{state: CollectionStateName}} CollectionState A state name, or an object carrying it. */
/**
 * @typedef {object} CollectionStateHtmlOptions
 * @property {string} [title] the state's own title when absent (for "loading", the skeleton's label)
 * @property {string} [text] the state's own text when absent
 * @property {string} [iconHtml] the state's own icon when absent
 * @property {string} [actionsHtml=''] left out when empty
 * @property {string} [shape='list'] the skeleton while loading: "list" or "table", any other value a block
 * @property {number} [columns=4] the loading table's columns (at most 12)
 * @property {Array<unknown>} [rows] an empty array turns "ready" into "empty"
 */
// `state` is a state name or {state, rows, shape, columns}; a ready collection without rows
// is empty. Answers '' for a ready collection with rows (the caller renders them).
/**
 * @param {CollectionState} state
 * @param {CollectionStateHtmlOptions} [options]
 */
export function collectionStateHtml(state, { title, text, iconHtml, actionsHtml = '', shape = 'list', columns = 4, rows } = {}) {
  const name = typeof state === 'string' ? state : state?.state;
  oneOf(name, COLLECTION_STATES, 'État de collection inconnu : ');
  let effective = name;
  if (name === 'ready') {
    if (Array.isArray(rows) && rows.length === 0) effective = 'empty';
    else return '';
  }
  if (effective === 'loading') {
    const loadingShape = shape === 'table' ? 'table' : shape === 'list' ? 'list' : 'block';
    return skeletonHtml({ shape: loadingShape, columns: Math.min(columns, 12), label: title || STATE_DEFAULTS.loading.title, stateMarker: true });
  }
  const d = STATE_DEFAULTS[effective];
  const role = effective === 'error' ? 'alert' : 'status';
  const icon = iconHtml ?? renderIcon(d.icon, { size: 'feature' });
  const body = text ?? d.text;
  return `<div class="${classNames('qz-v2-collection-state', `qz-v2-collection-state--${effective}`)}" role="${role}" data-qz-v2-collection-state="${effective}"><span class="qz-v2-collection-state__icon">${icon}</span><p class="qz-v2-collection-state__title">${esc(title || d.title)}</p>${body ? `<p class="qz-v2-collection-state__text">${esc(body)}</p>` : ''}${actionsHtml ? `<div class="qz-v2-collection-state__actions">${actionsHtml}</div>` : ''}</div>`;
}
