// The document workshop of a record: offers of documents to produce, as tiles with a small
// drawing of the document or as choices in groups, with an optional featured offer.
import { esc, oneOf, trustedAttributes } from '../guards.js';
import { tooltipAttributes } from '../blocks.js';
import { sectionHeadingHtml } from './workspaceSections.js';

const LAYOUTS = ['featured', 'gallery'];

// Drawings on a 120 × 90 sheet; the classes carry the colours (sheet, ink, soft, accent).
const line = (x, y, w) => `<rect class="qz-doc-preview__soft" x="${x}" y="${y}" width="${w}" height="3" rx="1.5"/>`;
const lines = (x, y, widths, gap = 7) => widths.map((w, i) => line(x, y + i * gap, w)).join('');
const sheet = (x = 30, y = 8, w = 60, h = 76) => `<rect class="qz-doc-preview__sheet" x="${x}" y="${y}" width="${w}" height="${h}" rx="3"/>`;

const PREVIEWS = {
  certificate: `${sheet(14, 14, 92, 64)}<rect class="qz-doc-preview__frame" x="19" y="19" width="82" height="54" rx="2"/>`
    + '<rect class="qz-doc-preview__ink" x="38" y="26" width="44" height="5" rx="2.5"/>'
    + `${lines(30, 37, [60, 48, 54])}<circle class="qz-doc-preview__accent" cx="86" cy="62" r="7"/><path class="qz-doc-preview__accent" d="M82 67l-3 9 5-3 2 5 2-9z"/>`,
  letter: `${sheet()}${lines(36, 16, [20, 16])}${lines(62, 32, [22])}${lines(36, 44, [48, 44, 48, 30])}`
    + '<path class="qz-doc-preview__pen" d="M58 78c4-6 6-6 7-2s4 3 8-3"/>',
  information: `${sheet()}<circle class="qz-doc-preview__accent" cx="60" cy="28" r="10"/>`
    + '<rect class="qz-doc-preview__sheet" x="58.5" y="26" width="3" height="9" rx="1.5"/><circle class="qz-doc-preview__sheet" cx="60" cy="22" r="1.8"/>'
    + lines(38, 46, [44, 40, 44, 28]),
  emergency: `${sheet()}<rect class="qz-doc-preview__danger" x="36" y="14" width="48" height="24" rx="3"/>`
    + '<path class="qz-doc-preview__sheet" d="M57 18h6v5h5v6h-5v5h-6v-5h-5v-6h5z"/>' + lines(38, 46, [44, 44, 36, 40]),
  alert: `${sheet()}<path class="qz-doc-preview__warning" d="M60 14l15 26H45z"/>`
    + '<rect class="qz-doc-preview__sheet" x="58.5" y="22" width="3" height="10" rx="1.5"/><circle class="qz-doc-preview__sheet" cx="60" cy="35.5" r="1.8"/>'
    + lines(38, 48, [44, 40, 44]),
  shield: `${sheet()}<path class="qz-doc-preview__accent" d="M60 14l16 6v11c0 10-7 17-16 21-9-4-16-11-16-21V20z"/>`
    + '<path class="qz-doc-preview__tick" d="M53 33l5 5 9-10"/>' + lines(38, 62, [44, 36]),
  checklist: sheet() + [16, 32, 48, 64].map((y, i) => `<rect class="qz-doc-preview__box" x="37" y="${y}" width="9" height="9" rx="2"/>`
    + (i < 2 ? `<path class="qz-doc-preview__tick" d="M39 ${y + 4.5}l2 2 4-4"/>` : '') + line(51, y + 3, i % 2 ? 26 : 32)).join(''),
  calendar: `${sheet(22, 12, 76, 68)}<rect class="qz-doc-preview__accent" x="22" y="12" width="76" height="14" rx="3"/>`
    + [0, 1, 2, 3].flatMap((r) => [0, 1, 2, 3, 4].map((c) => `<rect class="${r === 1 && c === 3 ? 'qz-doc-preview__ink' : 'qz-doc-preview__soft'}" x="${29 + c * 13}" y="${32 + r * 11}" width="9" height="7" rx="1.5"/>`)).join(''),
  chart: `${sheet(18, 10, 84, 72)}<path class="qz-doc-preview__axis" d="M28 72h66M28 72V20"/>`
    + [[34, 24], [48, 38], [62, 18], [76, 44]].map(([x, h], i) => `<rect class="${i === 3 ? 'qz-doc-preview__accent' : 'qz-doc-preview__ink'}" x="${x}" y="${70 - h}" width="10" height="${h}" rx="1.5"/>`).join(''),
  stack: `${sheet(40, 4, 56, 72)}${sheet(32, 10, 56, 72)}${sheet(24, 16, 56, 72)}${lines(32, 28, [40, 36, 40, 24])}`,
};

export const DOCUMENT_PREVIEWS = Object.freeze(Object.keys(PREVIEWS));

export function documentPreviewSvg(name) {
  if (!Object.hasOwn(PREVIEWS, name)) throw new TypeError('Aperçu de document inconnu');
  return `<svg class="qz-doc-preview qz-doc-preview--${name}" viewBox="0 0 120 90" width="120" height="90" aria-hidden="true" focusable="false">${PREVIEWS[name]}</svg>`;
}

// Names, state and tooltip shared by tiles, choices and the featured button.
function offerState(offer) {
  const action = offer.unavailable ? 'Indisponible' : (offer.actionLabel ?? '');
  const state = offer.unavailable ? ` aria-disabled="true"${tooltipAttributes(offer.unavailable)}` : '';
  return { action, attrs: ` aria-label="${esc(`${offer.title ?? ''}, ${action}`)}"${state}${trustedAttributes(offer.attributesHtml)}` };
}

const offerText = (offer, action) => `<span class="qz-document-workshop__title">${esc(offer.title ?? '')}</span>`
  + `<span class="qz-document-workshop__description">${esc(offer.unavailable || offer.description || '')}</span>`
  + `<span class="qz-document-workshop__action">${esc(action)}</span>`;

function tileHtml(offer) {
  const { action, attrs } = offerState(offer);
  const visual = offer.preview ? documentPreviewSvg(offer.preview) : `<span class="qz-document-workshop__icon">${offer.iconHtml ?? ''}</span>`;
  return `<button type="button" class="qz-document-workshop__tile${offer.unavailable ? ' is-unavailable' : ''}"${attrs}>`
    + `<span class="qz-document-workshop__visual">${visual}</span><span class="qz-document-workshop__text">${offerText(offer, action)}</span></button>`;
}

function choiceHtml(offer) {
  const { action, attrs } = offerState(offer);
  const icon = offer.iconHtml ? `<span class="qz-document-workshop__icon">${offer.iconHtml}</span>` : '';
  return `<button type="button" class="qz-document-workshop__choice${offer.unavailable ? ' is-unavailable' : ''}"${attrs}>${icon}<span class="qz-document-workshop__text">${offerText(offer, action)}</span></button>`;
}

// A featured offer without drawing: a card with its icon on a stack of paper sheets.
function featureCardHtml(offer) {
  const { action, attrs } = offerState(offer);
  const description = offer.unavailable || offer.description || '';
  return '<article class="qz-document-workshop__feature-card">'
    + `<span class="qz-document-workshop__paper" aria-hidden="true"><span class="qz-document-workshop__sheet"></span><span class="qz-document-workshop__sheet"></span><span class="qz-document-workshop__sheet">${offer.iconHtml ?? ''}</span></span>`
    + `<div class="qz-document-workshop__feature-text"><h4 class="qz-document-workshop__title">${esc(offer.title ?? '')}</h4>`
    + `${description ? `<p class="qz-document-workshop__description">${esc(description)}</p>` : ''}`
    + `<button type="button" class="btn primary"${attrs}>${esc(action)}</button></div></article>`;
}

function groupHtml(group, className = '') {
  if (!group) return '';
  const offers = group.offers ?? [];
  const head = group.title ? `<h4 class="qz-document-workshop__group-title">${esc(group.title)}</h4>` : '';
  const label = group.title ? ` aria-label="${esc(group.title)}"` : '';
  return `<div class="qz-document-workshop__group${className}" role="group"${label}>${head}<div class="qz-document-workshop__choices">${offers.map(choiceHtml).join('')}</div></div>`;
}

/**
 * @typedef {object} DocumentOffer
 * @property {string} [title]
 * @property {string} [description]
 * @property {string} [actionLabel] the action's text
 * @property {string|false} [unavailable] why the offer cannot be used: shown instead of the description, as its tooltip, and the action reads "Indisponible"
 * @property {string} [preview] one of DOCUMENT_PREVIEWS: a drawing instead of the icon (tiles and the featured offer)
 * @property {string} [iconHtml]
 * @property {string} [attributesHtml] the button's attribute string, checked by trustedAttributes
 */
/**
 * @typedef {object} DocumentOfferGroup
 * @property {string} [title] the group's heading and accessible name
 * @property {DocumentOffer[]} [offers]
 */
/**
 * @typedef {object} DocumentWorkshopHtmlOptions
 * @property {string} [title=''] the heading's title and the section's aria-label
 * @property {string} [description='']
 * @property {boolean} [showHeading=true] false leaves the heading out
 * @property {DocumentOffer} [feature] "featured" layout: the featured offer (a tile with a preview, else a card)
 * @property {DocumentOfferGroup} [mainGroup] "featured" layout: the group beside the featured offer
 * @property {DocumentOfferGroup[]} [groups=[]] further groups, after the main part
 * @property {DocumentOffer[]} [offers=[]] "gallery" layout: the tiles
 * @property {'featured'|'gallery'} [layout='featured']
 * @property {string} [arrowHtml=''] a decorative arrow, left out when empty
 * @property {string} [attachedHtml=''] after the groups
 */
/** @param {DocumentWorkshopHtmlOptions} [options] */
export function documentWorkshopHtml({ title = '', description = '', showHeading = true, feature, mainGroup, groups = [], offers = [], layout = 'featured', arrowHtml = '', attachedHtml = '' } = {}) {
  oneOf(layout, LAYOUTS, 'Présentation de documents inconnue : ');
  const heading = showHeading && (title || description) ? sectionHeadingHtml({ title, description }) : '';
  const arrow = arrowHtml ? `<span class="qz-document-workshop__arrow" aria-hidden="true">${arrowHtml}</span>` : '';
  let main;
  if (layout === 'gallery') {
    main = `<div class="qz-document-workshop__gallery">${offers.map(tileHtml).join('')}</div>`;
  } else {
    const featured = feature ? `<div class="qz-document-workshop__feature">${feature.preview ? tileHtml(feature) : featureCardHtml(feature)}</div>` : '';
    main = `<div class="qz-document-workshop__featured">${featured}${arrow}${groupHtml(mainGroup, ' qz-document-workshop__group--main')}</div>`;
  }
  const rest = groups.map((g) => groupHtml(g)).join('');
  const attached = attachedHtml ? `<div class="qz-document-workshop__attached">${attachedHtml}</div>` : '';
  return `<section class="qz-document-workshop qz-document-workshop--${layout}"${title ? ` aria-label="${esc(title)}"` : ''}>`
    + `${heading}${layout === 'gallery' ? arrow : ''}${main}${rest}${attached}</section>`;
}
