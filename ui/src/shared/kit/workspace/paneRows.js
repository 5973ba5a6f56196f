// Rows of the side panes: a navigation row (`pane-row`) and a record row
// (`pane-row--record`) with label, sub-label, extras, meta and trailing parts.
import { classNames, esc, oneOf, trustedAttributes } from '../guards.js';

const part = (name, html) => (html ? `<span class="pane-row__${name}">${html}</span>` : '');

/**
 * @typedef {object} PaneRowHtmlOptions
 * @property {'button'|'div'} [tag='button'] a "div" gets role="button" and a tab stop
 * @property {string} [leadingHtml='']
 * @property {string} [label=''] escaped
 * @property {string} [trailingHtml='']
 * @property {boolean} [current=false] marks the row current
 * @property {string} [className]
 * @property {string} [attrs] attribute string, checked by trustedAttributes
 * @property {string} [sublabelHtml=''] markup under the label
 */
/** @param {PaneRowHtmlOptions} [options] */
export function paneRowHtml({ tag = 'button', leadingHtml = '', label = '', trailingHtml = '', current = false, className, attrs, sublabelHtml = '' } = {}) {
  oneOf(tag, ['button', 'div'], 'Balise de ligne inconnue : ');
  const cls = classNames('pane-row', sublabelHtml && 'pane-row--sub', current && 'is-current', className);
  const role = tag === 'div' ? ' role="button" tabindex="0"' : ' type="button"';
  const mark = current ? ' aria-current="true"' : '';
  const sub = sublabelHtml ? `<span class="pane-row__sub">${sublabelHtml}</span>` : '';
  return `<${tag} class="${cls}"${role}${mark}${trustedAttributes(attrs)}>${part('leading', leadingHtml)}`
    + `<span class="pane-row__text"><span class="pane-row__name">${esc(label)}</span>${sub}</span>`
    + `${part('trailing', trailingHtml)}</${tag}>`;
}

/**
 * @typedef {object} RecordRowHtmlOptions
 * @property {'div'|'li'} [tag='div']
 * @property {'standard'|'collection'} [variant='standard']
 * @property {string} [label=''] escaped
 * @property {string|number} [sublabel] escaped; left out when undefined, null or ''
 * @property {string} [leadingHtml='']
 * @property {string} [extrasHtml=''] markup under the label
 * @property {string|number} [meta] escaped; left out when undefined, null or ''
 * @property {string} [trailingHtml='']
 * @property {string} [className]
 * @property {string} [attrs] attribute string, checked by trustedAttributes
 * @property {boolean} [draggable=false]
 */
/** @param {RecordRowHtmlOptions} [options] */
export function recordRowHtml({ tag = 'div', variant = 'standard', label = '', sublabel, leadingHtml = '', extrasHtml = '', meta, trailingHtml = '', className, attrs, draggable = false } = {}) {
  oneOf(tag, ['div', 'li'], 'Balise de ligne inconnue : ');
  oneOf(variant, ['standard', 'collection'], 'Variante de ligne inconnue : ');
  const cls = classNames('pane-row', 'pane-row--record', variant === 'collection' && 'pane-row--collection', className);
  const sub = sublabel === undefined || sublabel === null || sublabel === '' ? '' : `<span class="pane-row__sub">${esc(sublabel)}</span>`;
  const metaPart = meta === undefined || meta === null || meta === '' ? '' : `<span class="pane-row__meta">${esc(meta)}</span>`;
  return `<${tag} class="${cls}"${draggable ? ' draggable="true"' : ''}${trustedAttributes(attrs)}>${part('leading', leadingHtml)}`
    + `<span class="pane-row__text"><span class="pane-row__name">${esc(label)}</span>${sub}${part('extras', extrasHtml)}</span>`
    + `${metaPart}${part('trailing', trailingHtml)}</${tag}>`;
}
