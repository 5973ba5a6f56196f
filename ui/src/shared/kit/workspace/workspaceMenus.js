// Disclosure menus of workspaces: a details element whose summary is the trigger and a list
// of items (links with an address, else buttons carrying their id); choices with a check
// mark on the current item; keyboard support on request.
import { classNames, esc, trustedAttributes } from '../guards.js';
import { renderIcon } from '../icons.js';
import { bindOnce } from '../bind.js';

const APPEARANCES = ['button', 'primary', 'title', 'quiet'];
const ALIGNMENTS = ['start', 'end', 'container-start'];
const VARIANTS = ['list', 'choice', 'inline-choice'];

function itemHtml(item, variant) {
  const choice = variant === 'choice';
  const cls = classNames('student-menu__item', item.warn && 'is-warn', item.current && 'is-current');
  const title = item.title ? ` title="${esc(item.title)}"` : '';
  const current = item.current ? ' aria-current="true"' : '';
  const icon = item.iconHtml ? `<span class="student-menu__icon">${item.iconHtml}</span>` : '';
  const description = choice && item.description ? `<span class="student-menu__description">${esc(item.description)}</span>` : '';
  const badge = choice && item.badge ? `<span class="${classNames('student-menu__badge', item.badge.variant && `student-menu__badge--${item.badge.variant}`)}">${esc(item.badge.label ?? '')}</span>` : '';
  const check = choice ? `<span class="student-menu__check" aria-hidden="true">${item.current ? renderIcon('check') : ''}</span>` : '';
  const body = `${icon}<span class="student-menu__text"><span class="student-menu__label">${esc(item.label ?? '')}</span>${description}</span>${badge}${check}`;
  const id = ` data-qz-menu-item="${esc(item.id)}"`;
  if (item.href) {
    const disabled = item.disabled ? ' aria-disabled="true" tabindex="-1"' : '';
    return `<li><a class="${cls}"${trustedAttributes(`href="${esc(item.href)}"`)}${id}${disabled}${title}${current}>${body}</a></li>`;
  }
  return `<li><button type="button" class="${cls}"${id} data-qz-menu-select="${esc(item.id)}"${item.disabled ? ' disabled' : ''}${title}${current}>${body}</button></li>`;
}

/**
 * @typedef {object} MenuItem
 * @property {string|number} id handed to onSelect
 * @property {string} [label] escaped
 * @property {string} [href] makes the item a link (the address is checked like every "href"); else a button
 * @property {string} [iconHtml]
 * @property {string} [title]
 * @property {boolean} [current] the current item: checked in choice menus, the trigger of an "inline-choice" menu
 * @property {boolean} [disabled]
 * @property {boolean} [warn] the warning look
 * @property {string} [description] "choice" menus only
 * @property {{label?: string, variant?: string}} [badge] "choice" menus only
 */
/**
 * @typedef {object} MenuHtmlOptions
 * @property {string} [label=''] the trigger's label
 * @property {string} [accessibleLabel] the trigger's aria-label
 * @property {string} [iconHtml=''] the trigger's icon
 * @property {'button'|'primary'|'title'|'quiet'} [appearance='button'] the trigger's look
 * @property {'start'|'end'|'container-start'} [align='start'] where the panel opens
 * @property {'list'|'choice'|'inline-choice'} [variant='list'] "choice": items with a check mark on the current one; "inline-choice": the current item becomes the trigger and leaves the list
 * @property {string} [heading=''] "choice" menus only: a heading over the items
 * @property {MenuItem[]} [items=[]]
 * @property {boolean} [open=false]
 * @property {string} [className]
 */
/** @param {MenuHtmlOptions} [options] */
export function menuHtml({ label = '', accessibleLabel, iconHtml = '', appearance = 'button', align = 'start', variant = 'list', heading = '', items = [], open = false, className } = {}) {
  if (!APPEARANCES.includes(appearance)) throw new TypeError('Apparence de déclencheur de menu inconnue');
  if (!ALIGNMENTS.includes(align)) throw new TypeError('Alignement du menu inconnu');
  if (!VARIANTS.includes(variant)) throw new TypeError('Variante du menu inconnue');
  const current = variant === 'inline-choice' ? items.find((item) => item.current) : null;
  const shown = current ? items.filter((item) => item !== current) : items;
  const triggerIcon = current ? (current.iconHtml ?? '') : iconHtml;
  const triggerLabel = current ? (current.label ?? '') : label;
  const name = accessibleLabel ? ` aria-label="${esc(accessibleLabel)}"` : '';
  const cls = classNames('student-menu', `student-menu--${appearance}`, `student-menu--align-${align}`, variant !== 'list' && `student-menu--${variant}`, className);
  const head = variant === 'choice' && heading ? `<p class="student-menu__heading">${esc(heading)}</p>` : '';
  return `<details class="${cls}"${open ? ' open' : ''}><summary class="student-menu__trigger"${name}>`
    + `${triggerIcon ? `<span class="student-menu__trigger-icon">${triggerIcon}</span>` : ''}<span class="student-menu__trigger-label">${esc(triggerLabel)}</span>`
    + `<span class="student-menu__chevron" aria-hidden="true">${renderIcon('chevron-down')}</span></summary>`
    + `<div class="student-menu__panel">${head}<ul class="student-menu__list">${shown.map((item) => itemHtml(item, variant)).join('')}</ul></div></details>`;
}

const inactive = (item) => item.disabled || item.getAttribute('aria-disabled') === 'true' || item.getAttribute('aria-busy') === 'true';
const enabledItems = (menu) => [...menu.querySelectorAll('.student-menu__item')].filter((item) => !inactive(item));

/**
 * @typedef {object} BindMenuOptions
 * @property {(itemId: string, event: Event) => unknown} [onSelect] a click on an enabled item, after its menu closed
 * @property {(error: unknown) => void} [onError] as bindOnce reads it
 * @property {boolean} [keyboard=false] arrows, Home, End and Escape move through and close the menus; closing gives the focus back to the trigger
 */
/**
 * @param {HTMLElement} host
 * @param {BindMenuOptions} [options]
 */
export function bindMenu(host, { onSelect, onError, keyboard = false } = {}) {
  const menuOf = (node) => {
    const menu = node?.closest?.('details.student-menu');
    return menu && host.contains(menu) ? menu : null;
  };
  const close = (menu) => {
    menu.open = false;
    if (keyboard) menu.querySelector('summary')?.focus();
  };
  return bindOnce(host, 'menu', ({ on }) => {
    on(host, 'click', (event) => {
      const item = event.target.closest?.('.student-menu__item');
      const menu = menuOf(item);
      if (!menu) return undefined;
      if (inactive(item)) {
        event.preventDefault();
        return undefined;
      }
      close(menu);
      return onSelect?.(item.dataset.qzMenuItem, event);
    });
    if (!keyboard) return;
    on(host, 'keydown', (event) => {
      const menu = menuOf(event.target);
      if (!menu) return;
      if (event.key === 'Escape') {
        if (!menu.open) return;
        event.preventDefault();
        close(menu);
        return;
      }
      if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) return;
      event.preventDefault();
      const items = enabledItems(menu);
      if (!items.length) return;
      const wasOpen = menu.open;
      menu.open = true;
      const i = items.indexOf(event.target.closest('.student-menu__item'));
      let next;
      if (event.key === 'Home' || (event.key === 'ArrowDown' && (!wasOpen || i < 0))) next = items[0];
      else if (event.key === 'End' || (event.key === 'ArrowUp' && (!wasOpen || i < 0))) next = items.at(-1);
      else if (event.key === 'ArrowDown') next = items[(i + 1) % items.length];
      else next = items[(i - 1 + items.length) % items.length];
      next.focus();
    });
  }, { onError });
}
