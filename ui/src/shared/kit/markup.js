// Text and surface elements and the tag builders; attributes pass through trustedAttributes.
import { classNames, esc, oneOf, trustedAttributes } from './guards.js';

const TEXT_TAGS = ['span', 'strong', 'small', 'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'b', 'em', 'i', 's', 'mark',
  'time', 'code', 'pre', 'abbr', 'sub', 'sup', 'kbd'];
const TEXT_VARIANTS = ['body', 'title', 'heading', 'label', 'caption', 'secondary', 'muted'];
const SURFACE_TAGS = ['section', 'div', 'header', 'footer', 'main', 'aside', 'article', 'address'];
const SURFACE_VARIANTS = ['card', 'section', 'panel'];
const SURFACE_CLASS = { card: 'card', section: 'qz-v2-section', panel: 'qz-panel' };

/**
 * @typedef {object} TextHtmlOptions
 * @property {'span'|'strong'|'small'|'p'|'h1'|'h2'|'h3'|'h4'|'h5'|'h6'|'b'|'em'|'i'|'s'|'mark'|'time'|'code'|'pre'|'abbr'|'sub'|'sup'|'kbd'} [as='span']
 * @property {'body'|'title'|'heading'|'label'|'caption'|'secondary'|'muted'} [variant='body']
 * @property {string|number} [text=''] escaped; ignored when contentHtml is given
 * @property {string} [contentHtml] markup built by the kit, instead of text
 * @property {string} [attributesHtml] attribute string, checked by trustedAttributes
 */
/** @param {TextHtmlOptions} [options] */
export function textHtml({ as = 'span', variant = 'body', text = '', contentHtml, attributesHtml } = {}) {
  oneOf(as, TEXT_TAGS, 'Balise de texte non autorisée : ');
  oneOf(variant, TEXT_VARIANTS, 'Variante de texte non autorisée : ');
  const body = contentHtml ?? esc(text);
  return `<${as} class="type-text type-text--${variant}"${trustedAttributes(attributesHtml)}>${body}</${as}>`;
}

/**
 * @typedef {object} SurfaceHtmlOptions
 * @property {'section'|'div'|'header'|'footer'|'main'|'aside'|'article'|'address'} [as='section']
 * @property {'card'|'section'|'panel'} [variant='card']
 * @property {string} [headingHtml=''] the head, left out when empty
 * @property {string} [bodyHtml='']
 * @property {string} [footerHtml=''] the foot, left out when empty
 * @property {string} [attributesHtml] attribute string, checked by trustedAttributes
 */
/** @param {SurfaceHtmlOptions} [options] */
export function surfaceHtml({ as = 'section', variant = 'card', headingHtml = '', bodyHtml = '', footerHtml = '', attributesHtml } = {}) {
  oneOf(as, SURFACE_TAGS, 'Balise de surface non autorisée : ');
  oneOf(variant, SURFACE_VARIANTS, 'Variante de surface non autorisée : ');
  const head = headingHtml ? `<div class="${SURFACE_CLASS[variant]}__head">${headingHtml}</div>` : '';
  const foot = footerHtml ? `<div class="${SURFACE_CLASS[variant]}__foot">${footerHtml}</div>` : '';
  return `<${as} class="${SURFACE_CLASS[variant]}"${trustedAttributes(attributesHtml)}>${head}<div class="${SURFACE_CLASS[variant]}__body">${bodyHtml}</div>${foot}</${as}>`;
}

const VOID_TAGS = new Set(['br', 'hr', 'img']);
export const TAG_NAMES = Object.freeze(['span', 'strong', 'small', 'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'b', 'em',
  'i', 's', 'time', 'code', 'pre', 'abbr', 'kbd', 'br', 'hr', 'ul', 'ol', 'li', 'dl', 'dt', 'dd', 'table', 'thead',
  'tbody', 'tfoot', 'tr', 'th', 'td', 'caption', 'details', 'summary', 'a', 'img', 'svg', 'g', 'path', 'circle',
  'rect', 'line', 'polyline', 'polygon', 'ellipse', 'defs', 'linearGradient', 'radialGradient', 'stop', 'clipPath',
  'use', 'title']);

// tag('p', 'class="x"', ...children): children are markup already built by the kit; plain
// texts are written with text().
export function tag(name, attributes = '', ...children) {
  oneOf(name, TAG_NAMES, 'Balise de texte non autorisée : ');
  const attrs = trustedAttributes(attributes);
  if (VOID_TAGS.has(name)) return `<${name}${attrs}>`;
  return `<${name}${attrs}>${children.join('')}</${name}>`;
}

export const text = (value) => esc(value);

export function classAttr(...tokens) {
  const list = classNames(...tokens);
  return list ? ` class="${list}"` : '';
}
