// Buttons, badges, status dots, key figures, switches and segmented selectors.
import { assertUniqueIds, classNames, dataAttributesHtml, esc, oneOf, trustedAttributes } from './guards.js';

const BUTTON_VARIANTS = ['default', 'primary', 'ghost', 'danger', 'accent-outline'];
const BUTTON_SIZES = ['default', 'sm'];

/**
 * @typedef {object} ButtonHtmlOptions
 * @property {'default'|'primary'|'ghost'|'danger'|'accent-outline'} [variant='default']
 * @property {'default'|'sm'} [size='default']
 * @property {boolean} [disabled=false]
 * @property {boolean} [busy=false] disabled and marked aria-busy
 * @property {string} [label=''] escaped; ignored when contentHtml is given
 * @property {string} [iconHtml=''] markup before the label
 * @property {string} [contentHtml] markup built by the kit, instead of icon and label
 * @property {string} [attributesHtml] attribute string, checked by trustedAttributes
 * @property {import('./guards.js').DataAttributes} [dataAttributes]
 */
/** @param {ButtonHtmlOptions} [options] */
export function buttonHtml({ variant = 'default', size = 'default', disabled = false, busy = false, label = '', iconHtml = '', contentHtml, attributesHtml, dataAttributes } = {}) {
  oneOf(variant, BUTTON_VARIANTS, 'Variante de bouton inconnue : ');
  oneOf(size, BUTTON_SIZES, 'Taille de bouton inconnue : ');
  const cls = classNames('btn', variant !== 'default' && variant, size === 'sm' && 'btn-sm', busy && 'is-busy');
  const state = (disabled || busy ? ' disabled' : '') + (busy ? ' aria-busy="true"' : '');
  const body = contentHtml ?? `${iconHtml}${label ? `<span class="btn__label">${esc(label)}</span>` : ''}`;
  return `<button type="button" class="${cls}"${state}${dataAttributesHtml(dataAttributes)}${trustedAttributes(attributesHtml)}>${body}</button>`;
}

const BADGE_VARIANTS = ['neutral', 'base', 'success', 'danger', 'warning', 'info', 'accent'];

/**
 * @typedef {object} BadgeHtmlOptions
 * @property {string} [label=''] escaped; ignored when contentHtml is given
 * @property {string} [iconHtml='']
 * @property {'neutral'|'base'|'success'|'danger'|'warning'|'info'|'accent'} [variant='neutral'] "base" writes no modifier class
 * @property {string} [attributesHtml] attribute string, checked by trustedAttributes
 * @property {string} [prefixClass] the base class instead of "chip"
 * @property {string} [extraClass]
 * @property {string} [contentHtml] markup built by the kit, instead of icon and label
 */
/** @param {BadgeHtmlOptions} [options] */
export function badgeHtml({ label = '', iconHtml = '', variant = 'neutral', attributesHtml, prefixClass, extraClass, contentHtml } = {}) {
  oneOf(variant, BADGE_VARIANTS, 'Variante de badge non autorisée : ');
  const base = prefixClass ? classNames(prefixClass) : 'chip';
  const cls = classNames(base, variant !== 'base' && `${base}--${variant}`, extraClass);
  return `<span class="${cls}"${trustedAttributes(attributesHtml)}>${contentHtml ?? `${iconHtml}${esc(label)}`}</span>`;
}

const DOT_VARIANTS = ['neutral', 'success', 'warning'];

/**
 * @typedef {object} StatusDotHtmlOptions
 * @property {string} [label='']
 * @property {'neutral'|'success'|'warning'} [variant='neutral']
 */
/** @param {StatusDotHtmlOptions} [options] */
export function statusDotHtml({ label = '', variant = 'neutral' } = {}) {
  oneOf(variant, DOT_VARIANTS, 'Variante d’indicateur non autorisée : ');
  return `<span class="qz-status-dot qz-status-dot--${variant}"><span class="qz-status-dot__disc" aria-hidden="true"></span><span class="qz-status-dot__label">${esc(label)}</span></span>`;
}

const KPI_VARIANTS = ['unboxed', 'card', 'overview'];

/**
 * @typedef {object} KpiHtmlOptions
 * @property {string|number} [value=''] escaped; ignored when valueHtml is given
 * @property {string} [label='']
 * @property {string} [caption=''] left out when empty
 * @property {'unboxed'|'card'|'overview'} [variant='card']
 * @property {'neutral'|'due'} [tone='neutral'] "due" only with the "overview" variant
 * @property {string} [attributesHtml] attribute string, checked by trustedAttributes
 * @property {string} [valueHtml] markup built by the kit, instead of value
 * @property {string} [iconHtml='']
 */
/** @param {KpiHtmlOptions} [options] */
export function kpiHtml({ value = '', label = '', caption = '', variant = 'card', tone = 'neutral', attributesHtml, valueHtml, iconHtml = '' } = {}) {
  oneOf(variant, KPI_VARIANTS, 'Variante d’indicateur non autorisée : ');
  oneOf(tone, variant === 'overview' ? ['neutral', 'due'] : ['neutral'], 'Tonalité d’indicateur non autorisée : ');
  const cls = classNames('kpi-card', `kpi-card--${variant}`, tone !== 'neutral' && `kpi-card--${tone}`);
  const cap = caption ? `<span class="kpi-card__caption">${esc(caption)}</span>` : '';
  return `<div class="${cls}"${trustedAttributes(attributesHtml)}>${iconHtml}<span class="kpi-card__value">${valueHtml ?? esc(value)}</span><span class="kpi-card__label">${esc(label)}</span>${cap}</div>`;
}

/**
 * @typedef {object} SwitchHtmlOptions
 * @property {string} label required, not blank
 * @property {boolean} [labelVisible=true] false keeps the label for screen readers only
 * @property {string} [accessibleLabel] the accessible name instead of label
 * @property {boolean} [checked=false]
 * @property {boolean} [disabled=false]
 * @property {'button'|'checkbox'} [as='button'] a role="switch" button, or a checkbox inside a label
 * @property {boolean} [standalone=false] buttons only
 * @property {string} [id] on the button, or on the checkbox
 * @property {string} [className]
 * @property {import('./guards.js').DataAttributes} [dataAttributes] on the button, or on the label
 * @property {string} [inputAttributes] the checkbox's attribute string (checked by trustedAttributes); checkboxes only
 */
/** @param {SwitchHtmlOptions} options */
export function switchHtml({ label, labelVisible = true, accessibleLabel, checked = false, disabled = false, as = 'button', standalone = false, id, className, dataAttributes, inputAttributes } = {}) {
  if (typeof label !== 'string' || label.trim() === '') throw new TypeError('Un interrupteur demande un libellé');
  oneOf(as, ['button', 'checkbox'], 'Forme d’interrupteur inconnue : ');
  const name = accessibleLabel || label;
  const idAttr = id ? ` id="${esc(id)}"` : '';
  const track = '<span class="qz-switch__track" aria-hidden="true"><span class="qz-switch__thumb"></span></span>';
  const text = `<span class="qz-switch__label${labelVisible ? '' : ' sr-only'}">${esc(label)}</span>`;
  if (as === 'button') {
    const cls = classNames('qz-switch', standalone && 'qz-switch--standalone', className);
    return `<button type="button" role="switch" class="${cls}"${idAttr} aria-checked="${checked ? 'true' : 'false'}" aria-label="${esc(name)}"${disabled ? ' disabled' : ''}${dataAttributesHtml(dataAttributes)}>${track}${text}</button>`;
  }
  if (standalone) throw new TypeError(`Forme d’interrupteur inconnue : ${as} autonome`);
  const cls = classNames('qz-switch', 'qz-switch--checkbox', className);
  return `<label class="${cls}"${dataAttributesHtml(dataAttributes)}><input type="checkbox" role="switch"${idAttr} aria-label="${esc(name)}"${checked ? ' checked' : ''}${disabled ? ' disabled' : ''}${trustedAttributes(inputAttributes)}>${track}${text}</label>`;
}

const SEG_SEMANTICS = ['pressed', 'radio'];
const SEG_VARIANTS = ['default', 'pill', 'workspace', 'completion'];
const SEG_SIZES = ['default', 'compact'];
const SEG_TAGS = ['div', 'span'];

/**
 * @typedef {object} SegmentedOption
 * @property {string|number} value required, unique in the group
 * @property {string} [label] the value when absent
 * @property {string} [iconHtml]
 * @property {boolean} [disabled]
 */
/**
 * @typedef {object} SegmentedHtmlOptions
 * @property {string} [label=''] the group's aria-label, left out when empty
 * @property {'pressed'|'radio'} [semantics='pressed'] aria-pressed buttons, or a radio group with one tab stop
 * @property {'default'|'pill'|'workspace'|'completion'} [variant='default']
 * @property {'default'|'compact'} [size='default']
 * @property {boolean} [wrap=false]
 * @property {string|number} [value] the active option's value
 * @property {SegmentedOption[]} [options=[]]
 * @property {'div'|'span'} [as='div']
 * @property {string} [className]
 * @property {import('./guards.js').DataAttributes} [dataAttributes]
 * @property {string} [hiddenInput] name of a hidden input that carries value
 */
/** @param {SegmentedHtmlOptions} [options] */
export function segmentedHtml({ label = '', semantics = 'pressed', variant = 'default', size = 'default', wrap = false, value, options = [], as = 'div', className, dataAttributes, hiddenInput } = {}) {
  oneOf(semantics, SEG_SEMANTICS, 'Sémantique de sélecteur segmenté inconnue : ');
  oneOf(variant, SEG_VARIANTS, 'Variante de sélecteur segmenté inconnue : ');
  oneOf(size, SEG_SIZES, 'Taille de sélecteur segmenté inconnue : ');
  oneOf(as, SEG_TAGS, 'Balise de sélecteur segmenté non autorisée : ');
  const seen = new Set();
  for (const o of options) {
    const v = o?.value === undefined || o?.value === null ? '' : String(o.value);
    if (v === '' || seen.has(v)) throw new TypeError(`Valeur d’option absente ou dupliquée : ${v}`);
    seen.add(v);
  }
  const radio = semantics === 'radio';
  const selected = options.find((o) => String(o.value) === String(value) && !o.disabled);
  const tabStop = selected ?? options.find((o) => !o.disabled);
  const buttons = options.map((o) => {
    const active = String(o.value) === String(value);
    const state = radio
      ? ` role="radio" aria-checked="${active}" tabindex="${o === tabStop ? 0 : -1}"`
      : ` aria-pressed="${active}"`;
    const cls = classNames('seg-btn', active && 'is-active');
    return `<button type="button" class="${cls}" data-value="${esc(o.value)}"${state}${o.disabled ? ' disabled' : ''}>${o.iconHtml ?? ''}${esc(o.label ?? o.value)}</button>`;
  });
  const cls = classNames('seg', variant !== 'default' && `seg--${variant}`, size === 'compact' && 'seg--compact', wrap && 'seg--wrap', className);
  const role = radio ? 'radiogroup' : 'group';
  const hidden = hiddenInput ? `<input type="hidden" name="${esc(hiddenInput)}" value="${esc(value ?? '')}">` : '';
  return `<${as} class="${cls}" role="${role}"${label ? ` aria-label="${esc(label)}"` : ''}${dataAttributesHtml(dataAttributes)}>${buttons.join('')}${hidden}</${as}>`;
}

export function setSegmentedState(group, predicate) {
  const radio = group.getAttribute('role') === 'radiogroup';
  const buttons = [...group.querySelectorAll('.seg-btn')];
  let tabStop = null;
  for (const button of buttons) {
    const active = Boolean(predicate(button.dataset.value, button));
    button.classList.toggle('is-active', active);
    button.setAttribute(radio ? 'aria-checked' : 'aria-pressed', String(active));
    if (active && !button.disabled && !tabStop) tabStop = button;
  }
  if (radio) {
    tabStop ??= buttons.find((b) => !b.disabled) ?? null;
    for (const button of buttons) button.tabIndex = button === tabStop ? 0 : -1;
  }
}

export function bindSegmentedKeys(host) {
  const onKey = (event) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    const group = event.target.closest?.('[role="radiogroup"].seg');
    if (!group || !host.contains(group)) return;
    const enabled = [...group.querySelectorAll('.seg-btn')].filter((b) => !b.disabled);
    if (enabled.length < 2) return;
    const rtl = (group.ownerDocument.defaultView?.getComputedStyle(group).direction ?? 'ltr') === 'rtl';
    const forward = (event.key === 'ArrowRight') !== rtl;
    const index = enabled.indexOf(event.target.closest('.seg-btn'));
    const next = enabled[(index + (forward ? 1 : -1) + enabled.length) % enabled.length];
    event.preventDefault();
    next.focus();
    next.click();
  };
  host.addEventListener('keydown', onKey);
  return { destroy: () => host.removeEventListener('keydown', onKey) };
}

export { assertUniqueIds };
