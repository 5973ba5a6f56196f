// Notice banners, empty states, progress tracks, trust splits, the full-frame screen frame,
// tooltip data attributes and the mascot.
import { classNames, dataAttributesHtml, esc, oneOf, tokenStyle, trustedAttributes } from './guards.js';
import { renderIcon } from './icons.js';

const BANNER_TONES = ['warn', 'info'];
const BANNER_ROLES = ['none', 'note', 'status', 'alert'];

/**
 * @typedef {object} NoticeBannerHtmlOptions
 * @property {'warn'|'info'} [tone='warn']
 * @property {'none'|'note'|'status'|'alert'} [role='none'] "none" writes no role
 * @property {string} [className]
 * @property {string} [iconHtml] the tone's icon when absent
 * @property {string} [textHtml=''] markup built by the kit
 * @property {string} [actionsHtml=''] left out when empty
 */
/** @param {NoticeBannerHtmlOptions} [options] */
export function noticeBannerHtml({ tone = 'warn', role = 'none', className, iconHtml, textHtml = '', actionsHtml = '' } = {}) {
  oneOf(tone, BANNER_TONES, 'Ton de bandeau non autorisé : ');
  oneOf(role, BANNER_ROLES, 'Rôle de bandeau non autorisé : ');
  const roleAttr = role === 'none' ? '' : ` role="${role}"`;
  const icon = iconHtml ?? renderIcon(tone === 'warn' ? 'warning' : 'info');
  const actions = actionsHtml ? `<span class="notice-banner__actions">${actionsHtml}</span>` : '';
  return `<div class="${classNames('notice-banner', `notice-banner--${tone}`, className)}"${roleAttr}><span class="notice-banner__icon">${icon}</span><span class="notice-banner__text">${textHtml}</span>${actions}</div>`;
}

const EMPTY_VARIANTS = ['default', 'compact', 'dense', 'invitation', 'mascot'];

/**
 * @typedef {object} EmptyHeroHtmlOptions
 * @property {string} [title=''] left out when empty
 * @property {string} [iconHtml] the folder icon when absent; not used by the "mascot" variant
 * @property {string} [text=''] escaped; ignored when textHtml is given
 * @property {string} [textHtml] markup built by the kit, instead of text
 * @property {boolean} [pane=false] the in-pane layout
 * @property {string} [className]
 * @property {string} [actionsHtml=''] left out when empty
 * @property {'default'|'compact'|'dense'|'invitation'|'mascot'} [variant='default']
 * @property {string} [idPrefix] required by the "mascot" variant: the prefix of its SVG ids, unique on the screen
 */
/** @param {EmptyHeroHtmlOptions} [options] */
export function emptyHeroHtml({ title = '', iconHtml, text = '', textHtml, pane = false, className, actionsHtml = '', variant = 'default', idPrefix } = {}) {
  oneOf(variant, EMPTY_VARIANTS, 'Variante d’état vide non autorisée : ');
  let glyph;
  if (variant === 'mascot') {
    if (!idPrefix) throw new TypeError("emptyHero : la mascotte demande un idPrefix propre à l'écran.");
    glyph = mascotSvg({ className: 'empty-hero__mascot', idPrefix, decorative: true });
  } else {
    glyph = `<span class="empty-hero__disc">${iconHtml ?? renderIcon('folder', { size: 'feature' })}</span>`;
  }
  const body = textHtml ?? (text ? esc(text) : '');
  const cls = classNames('empty-hero', variant !== 'default' && `empty-hero--${variant}`, pane && 'empty-hero--pane', className);
  return `<div class="${cls}">${glyph}${title ? `<p class="empty-hero__title">${esc(title)}</p>` : ''}${body ? `<p class="empty-hero__text">${body}</p>` : ''}${actionsHtml ? `<div class="empty-hero__actions">${actionsHtml}</div>` : ''}</div>`;
}

function progressPercent(value, max) {
  if (!Number.isFinite(value) || !Number.isFinite(max) || max <= 0) {
    throw new TypeError('La progression requiert une valeur finie et un maximum strictement positif');
  }
  return Math.min(100, Math.max(0, (value / max) * 100));
}

/**
 * @typedef {object} ProgressTrackHtmlOptions
 * @property {number} [value=0] finite; clamped to 0…max
 * @property {number} [max=1] finite and above 0
 * @property {string} [attributesHtml] the track's attribute string, checked by trustedAttributes
 * @property {string} [fillAttributesHtml] the fill's attribute string, checked by trustedAttributes
 */
/** @param {ProgressTrackHtmlOptions} [options] */
export function progressTrackHtml({ value = 0, max = 1, attributesHtml, fillAttributesHtml } = {}) {
  const pct = progressPercent(value, max);
  return `<span class="qz-progress"${trustedAttributes(attributesHtml)}><span class="qz-progress__fill"${tokenStyle('--progress', `${pct}%`)}${trustedAttributes(fillAttributesHtml)}></span></span>`;
}

export function setProgressFill(fill, value, max = 1) {
  fill.style.setProperty('--progress', `${progressPercent(value, max)}%`);
}

/**
 * @typedef {object} TrustSplitHtmlOptions
 * @property {string} [asideHtml='']
 * @property {string} [mainHtml='']
 * @property {string} [className]
 * @property {string} [mainClass] extra class of the main section
 * @property {string} [asideLabel] the aside's aria-label
 */
/** @param {TrustSplitHtmlOptions} [options] */
export function trustSplitHtml({ asideHtml = '', mainHtml = '', className, mainClass, asideLabel } = {}) {
  const label = asideLabel ? ` aria-label="${esc(asideLabel)}"` : '';
  return `<div class="${classNames('ep-trust-split', className)}"><aside class="ep-trust-split-aside"${label}>${asideHtml}</aside><section class="${classNames('ep-trust-split-main', mainClass)}">${mainHtml}</section></div>`;
}

/**
 * @typedef {object} WrapInTrustSplitOptions
 * @property {string} [asideHtml=''] markup built by the kit
 * @property {string} [className]
 */
/**
 * @param {HTMLElement} element moved into the split's main part
 * @param {WrapInTrustSplitOptions} [options]
 */
export function wrapInTrustSplit(element, { asideHtml = '', className } = {}) {
  const doc = element.ownerDocument;
  const host = doc.createElement('div');
  host.className = classNames('ep-trust-split', className);
  const aside = doc.createElement('aside');
  aside.className = 'ep-trust-split-aside';
  aside.innerHTML = asideHtml;
  const main = doc.createElement('section');
  main.className = 'ep-trust-split-main';
  element.replaceWith(host);
  main.append(element);
  host.append(aside, main);
  return host;
}

/**
 * @typedef {object} FullScreenFrameHtmlOptions
 * @property {string} [titleId='screenTitre'] id of the frame's title
 * @property {string} [drawerTitleId] id of the drawer's title; titleId + "Tiroir" when absent
 * @property {string} [iconHtml=''] the badge, in the bar and in the drawer
 * @property {string} [toolsHtml='']
 * @property {string} [bodyHtml='']
 * @property {string} [closeIconHtml] the drawer's close icon; the "close" icon when absent
 * @property {string} [warningIconHtml] the fault's icon; the "warning" icon when absent
 * @property {string} [closeLabel='Fermer'] the drawer's close button label
 */
/** @param {FullScreenFrameHtmlOptions} [options] */
export function fullScreenFrameHtml({ titleId = 'screenTitre', drawerTitleId, iconHtml = '', toolsHtml = '', bodyHtml = '', closeIconHtml, warningIconHtml, closeLabel = 'Fermer' } = {}) {
  const drawerId = drawerTitleId ?? `${titleId}Tiroir`;
  const close = closeIconHtml ?? renderIcon('close');
  const warning = warningIconHtml ?? renderIcon('warning', { size: 'feature' });
  return `<div class="qz-frame" role="dialog" aria-modal="true" aria-labelledby="${esc(titleId)}">`
    + '<header class="qz-frame__bar"><div class="qz-frame__start"></div>'
    + `<div class="qz-frame__centre"><span class="qz-frame__badge">${iconHtml}</span><div class="qz-frame__titles"><h1 class="qz-frame__title" id="${esc(titleId)}"></h1><p class="qz-frame__subtitle" aria-live="polite"></p></div></div>`
    + `<div class="qz-frame__end"><div class="qz-frame__tools">${toolsHtml}</div><div class="qz-frame__commands"></div></div></header>`
    + `<div class="qz-frame__body">${bodyHtml}`
    + `<aside class="qz-frame__drawer" hidden aria-labelledby="${esc(drawerId)}"><div class="qz-frame__drawer-head"><span class="qz-frame__badge">${iconHtml}</span><div class="qz-frame__titles"><h2 id="${esc(drawerId)}"></h2><p class="qz-frame__subtitle"></p></div><button type="button" class="btn ghost btn-sm qz-frame__drawer-close" aria-label="${esc(closeLabel)}">${close}</button></div><div class="qz-frame__drawer-body"></div><div class="qz-frame__drawer-foot"></div></aside>`
    + `<section class="qz-frame__fault" hidden role="alert"><span class="qz-frame__fault-icon">${warning}</span><h2 class="qz-frame__fault-title"></h2><p class="qz-frame__fault-text"></p><div class="qz-frame__fault-actions"></div></section>`
    + '</div></div>';
}

const TOOLTIP_TONES = ['none', 'success', 'danger', 'accent', 'neutral'];

/**
 * @typedef {object} TooltipAttributesOptions
 * @property {string} [detail] a second line under the text
 * @property {'none'|'success'|'danger'|'accent'|'neutral'} [tone='none'] the detail's tone; written only with a detail
 */
/**
 * @param {string|number|null|undefined} text the tooltip; no attributes without it
 * @param {TooltipAttributesOptions} [options]
 */
export function tooltipAttributes(text, { detail, tone = 'none' } = {}) {
  oneOf(tone, TOOLTIP_TONES, "Ton d'infobulle inconnu : ");
  if (!text) return '';
  const attrs = { 'data-qz-tooltip': String(text) };
  if (detail) {
    attrs['data-qz-tooltip-detail'] = String(detail);
    if (tone !== 'none') attrs['data-qz-tooltip-tone'] = tone;
  }
  return dataAttributesHtml(attrs);
}

/**
 * @typedef {object} MascotSvgOptions
 * @property {string} [className='welcome-logo']
 * @property {string} [idPrefix='wl'] prefix of the SVG ids, unique on the screen
 * @property {boolean} [decorative=false] hidden from screen readers; otherwise an image named "Vantrel"
 * @property {boolean} [aprilFish=false] adds the paper fish
 */
// The mascot: the application's paper plane wearing round glasses and a smile, tilted in
// a round violet badge with two cloud strokes, a yellow and a pink dot and a white sheen.
/** @param {MascotSvgOptions} [options] */
export function mascotSvg({ className = 'welcome-logo', idPrefix = 'wl', decorative = false, aprilFish = false } = {}) {
  const id = (name) => `${esc(idPrefix)}-${name}`;
  const a11y = decorative ? ' aria-hidden="true" focusable="false"' : ' role="img" aria-label="Vantrel"';
  const fish = aprilFish
    ? '<g class="mascot-fish"><path d="M46 70 l0 6" stroke="#2E1F73" stroke-width="1.5"/><path d="M40 82 q6 -7 12 0 q-6 7 -12 0z M52 82 l5 -4 v8z" fill="#FFD23F" stroke="#2E1F73" stroke-width="1"/></g>'
    : '';
  return `<svg class="${classNames(className)}" viewBox="0 0 96 96" width="96" height="96"${a11y}>`
    + `<defs><linearGradient id="${id('bg')}" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#A98BF7"/><stop offset="1" stop-color="#7B5BF0"/></linearGradient>`
    + `<clipPath id="${id('clip')}"><circle cx="48" cy="48" r="46"/></clipPath></defs>`
    + `<g clip-path="url(#${id('clip')})"><circle cx="48" cy="48" r="46" fill="url(#${id('bg')})"/>`
    + '<ellipse cx="40" cy="16" rx="34" ry="12" fill="#fff" opacity=".16"/>'
    + '<path d="M12 70 q8 -6 16 0 q8 -6 16 0" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" opacity=".8"/>'
    + '<path d="M58 80 q7 -5 14 0 q7 -5 14 0" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" opacity=".8"/>'
    + '<circle cx="78" cy="26" r="4" fill="#FFD23F"/><circle cx="18" cy="40" r="3" fill="#FF6FA0"/>'
    + '<g transform="rotate(-12 48 48)"><path d="M18 50 L78 28 L56 72 Z" fill="#fff"/><path d="M78 28 L44 56 L56 72 Z" fill="#C9B8FF"/><path d="M44 56 L46 70 L52 62 Z" fill="#C9B8FF"/>'
    + '<g fill="none" stroke="#2E1F73" stroke-width="2"><circle cx="42" cy="46" r="5"/><circle cx="55" cy="42" r="5"/><path d="M47 45 l3 -1"/></g>'
    + '<path d="M44 55 q5 4 10 -1" fill="none" stroke="#2E1F73" stroke-width="2" stroke-linecap="round"/></g>'
    + `${fish}</g></svg>`;
}
