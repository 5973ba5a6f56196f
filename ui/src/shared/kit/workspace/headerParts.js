// Pieces shared by workspace headers, command groups and the centre header (internal to the
// kit): the option checks and the back button.
import { esc } from '../guards.js';
import { renderIcon } from '../icons.js';

const HEADER_DENSITIES = ['page', 'section', 'context'];

export function checkHeaderDensity(density) {
  if (!HEADER_DENSITIES.includes(density)) throw new TypeError("Densité d'en-tête inconnue");
  return density;
}

export function checkTitleLevel(level) {
  if (level !== 1 && level !== 2) throw new TypeError('Le niveau de titre doit être 1 ou 2');
  return level;
}

/**
 * @typedef {boolean|string|{label?: string, iconHtml?: string}} HeaderBack
 * A back button: true (labelled "Retour"), its label, or its label and icon (a left chevron when absent); false or empty for none.
 */
// A left chevron and the label, "Retour" unless labelled; `back` is true, a label, or
// {label, iconHtml}.
/**
 * @param {HeaderBack|undefined|null} back
 * @param {string} className
 */
export function headerBackHtml(back, className) {
  if (!back) return '';
  const { label = 'Retour', iconHtml } = typeof back === 'string' ? { label: back } : back === true ? {} : back;
  const icon = iconHtml ?? renderIcon('chevron-left');
  return `<button type="button" class="${className}" data-qz-v2-back>${icon}<span class="${className}-label">${esc(label)}</span></button>`;
}
