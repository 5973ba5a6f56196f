// Icon markup: a span "ico ico-NAME" holding the line icon (or an emoji glyph).
import { esc } from './guards.js';
import { ICON_PATHS } from './iconPaths.js';

export const ICON_NAMES = Object.freeze(Object.keys(ICON_PATHS));
const SIZES = ['none', 'body', 'title', 'detail', 'compact', 'feature'];
const ALIGNS = ['glyph', 'text'];

export function iconSvg(name) {
  const inner = ICON_PATHS[name];
  if (!inner) return '';
  return `<svg viewBox="0 0 18 18" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${inner}</svg>`;
}

/**
 * @typedef {object} RenderIconOptions
 * @property {'none'|'body'|'title'|'detail'|'compact'|'feature'} [size='none']
 * @property {'glyph'|'text'} [align='glyph']
 */
/**
 * @param {string} name an icon name, or an emoji glyph
 * @param {RenderIconOptions} [options]
 */
export function renderIcon(name, { size = 'none', align = 'glyph' } = {}) {
  if (!SIZES.includes(size)) throw new TypeError(`Unknown icon size: ${size}`);
  if (!ALIGNS.includes(align)) throw new TypeError(`Unknown icon alignment: ${align}`);
  const key = String(name ?? '');
  const sizeClass = size === 'none' ? '' : ` ico--${size}`;
  const alignClass = align === 'text' ? ' ico--text' : '';
  if (ICON_PATHS[key]) return `<span class="ico ico-${key}${sizeClass}${alignClass}" aria-hidden="true">${iconSvg(key)}</span>`;
  if (key && key.codePointAt(0) > 0xff) {
    return `<span class="ico ico-glyph${sizeClass}${alignClass}" aria-hidden="true">${esc(key)}</span>`;
  }
  return '';
}
