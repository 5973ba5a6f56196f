// The header of the centre column, filled by every centre view: either a workspace header
// (appearance "workspace-v2") or the legacy title box with its actions and controls. A legacy
// header without tab turns compact when its content no longer fits its column, and back when
// the column widens again.
import { esc } from '../guards.js';
import { renderIcon } from '../icons.js';
import { workspaceHeaderPartsHtml } from './workspaceHeader.js';
import { checkHeaderDensity, checkTitleLevel, headerBackHtml } from './headerParts.js';

const CENTER_HEADER_ID = 'mailHeader';
const APPEARANCES = ['legacy', 'workspace-v2'];
const PRESENTATION = ['center-header', 'qz-v2-header', 'qz-v2-header--section', 'qz-v2-header--context', 'tab-header', 'is-compact', 'is-empty'];
const MEASURING = 'is-measuring-header';

const ids = new WeakMap();
let counter = 0;
// Per header: the pending frame and the resize observer of its column.
const fits = new WeakMap();

// One generated id per header element for the page's life.
function headerIdOf(target) {
  if (!ids.has(target)) ids.set(target, `center-workspace-${++counter}`);
  return ids.get(target);
}

function defaultHeader(doc = globalThis.document) {
  return doc?.getElementById(CENTER_HEADER_ID) ?? null;
}

function stopFitting(target) {
  const fit = fits.get(target);
  if (!fit) return;
  const view = target.ownerDocument.defaultView;
  if (fit.frame) view.cancelAnimationFrame(fit.frame);
  fit.observer?.disconnect();
  fits.delete(target);
}

export function resetCenterHeaderClasses(target) {
  if (!target) return;
  stopFitting(target);
  target.classList.remove(...PRESENTATION);
  target.removeAttribute('aria-label');
  target.parentElement?.classList.remove(MEASURING);
}

const isFitted = (target) => target.classList.contains('center-header') && !target.classList.contains('qz-v2-header') && !target.classList.contains('tab-header');

// Measures a legacy header without tab in its column: compact when its content is wider than
// its box by more than a pixel. Answers whether it is compact.
export function fitCenterHeader(target) {
  if (!target?.isConnected) return false;
  if (!isFitted(target)) {
    target.classList.remove('is-compact');
    stopFitting(target);
    return false;
  }
  const column = target.parentElement;
  column?.classList.add(MEASURING);
  target.classList.remove('is-compact');
  const overflow = target.scrollWidth - target.clientWidth;
  column?.classList.remove(MEASURING);
  const compact = overflow > 1;
  target.classList.toggle('is-compact', compact);

  const view = target.ownerDocument.defaultView;
  const fit = fits.get(target) ?? {};
  fits.set(target, fit);
  if (column && !fit.observer && view.ResizeObserver) {
    fit.width = column.getBoundingClientRect().width;
    fit.observer = new view.ResizeObserver(() => {
      const width = column.getBoundingClientRect().width;
      if (width === fit.width) return;
      fit.width = width;
      fitCenterHeader(target);
    });
    fit.observer.observe(column);
  }
  return compact;
}

function scheduleFit(target) {
  const view = target.ownerDocument.defaultView;
  const fit = fits.get(target) ?? {};
  fits.set(target, fit);
  if (fit.frame) view.cancelAnimationFrame(fit.frame);
  fit.frame = view.requestAnimationFrame(() => {
    fit.frame = 0;
    fitCenterHeader(target);
  });
}

function legacyHtml({ title = '', subtitle, titleHtml, iconName, actionsHtml = '', controlsHtml, tab, back, titleLevel }) {
  const h = `h${titleLevel}`;
  const icon = iconName ? `<span class="center-header__icon">${renderIcon(iconName)}</span>` : '';
  const titles = titleHtml !== undefined && titleHtml !== null
    ? `<div class="center-header__titles center-header__titles--rich">${titleHtml}</div>`
    : `<div class="center-header__titles"><${h} class="center-header__title" tabindex="-1">${esc(title)}</${h}>`
      + `${subtitle ? `<p class="center-header__subtitle">${esc(subtitle)}</p>` : ''}</div>`;
  const group = tab ? ' role="group" aria-label="Actions principales"' : '';
  return `<div class="center-header__title-box">${headerBackHtml(back, 'center-header__back')}${icon}${titles}</div>`
    + `<div class="center-header__actions"${group}>${actionsHtml}</div>`
    + `${controlsHtml ? `<div class="center-header__controls">${controlsHtml}</div>` : ''}`;
}

/**
 * @typedef {object} SetCenterHeaderOptions
 * @property {string} [title='']
 * @property {string} [subtitle] the description under the title
 * @property {string} [titleHtml] markup built by the kit, instead of title and subtitle
 * @property {string} [iconName] the icon before the titles
 * @property {string} [actionsHtml] the actions' markup; with "workspace-v2", not with commands
 * @property {string} [controlsHtml]
 * @property {boolean} [tab=false] a header of tabbed content: named "TITLE — actions principales", with flush buttons in the legacy look; never turns compact
 * @property {import('./headerParts.js').HeaderBack} [back]
 * @property {Element} [target] the header element; the page's #mailHeader when absent
 * @property {'legacy'|'workspace-v2'} [appearance='legacy']
 * @property {import('./workspaceCommands.js').WorkspaceCommand[]} [commands] "workspace-v2" only
 * @property {string} [context] "workspace-v2" only: a line above the heading
 * @property {1|2} [titleLevel=1]
 * @property {'page'|'section'|'context'} [density='page'] other than "page" with "workspace-v2" only
 */
/** @param {SetCenterHeaderOptions} [options] */
export function setCenterHeader(options = {}) {
  const { title = '', subtitle, titleHtml, iconName, actionsHtml, controlsHtml, tab = false, back, target: given, appearance = 'legacy', commands, context, titleLevel = 1, density = 'page' } = options;
  if (!APPEARANCES.includes(appearance)) throw new TypeError("Apparence d'en-tête inconnue");
  checkHeaderDensity(density);
  checkTitleLevel(titleLevel);
  if (appearance === 'legacy') {
    if (commands !== undefined && commands !== null) throw new TypeError('commands nécessite appearance: workspace-v2');
    if (density !== 'page') throw new TypeError('density nécessite appearance: workspace-v2');
  }
  const target = given ?? defaultHeader();
  if (!target) throw new TypeError('L’en-tête central est introuvable : indiquez target');

  const workspace = appearance === 'workspace-v2';
  const html = workspace
    ? workspaceHeaderPartsHtml({
      id: headerIdOf(target),
      context,
      title,
      titleHtml,
      description: subtitle,
      titleLevel,
      back,
      commands,
      actionsHtml,
      controlsHtml,
      leadingHtml: iconName ? renderIcon(iconName) : undefined,
      actionsRequired: true,
      density,
    })
    : legacyHtml({ title, subtitle, titleHtml, iconName, actionsHtml, controlsHtml, tab, back, titleLevel });

  resetCenterHeaderClasses(target);
  target.hidden = false;
  target.classList.add('center-header');
  if (workspace) {
    target.classList.add('qz-v2-header', ...(density === 'page' ? [] : [`qz-v2-header--${density}`]));
  } else if (tab) {
    target.classList.add('tab-header');
  }
  if (tab) target.setAttribute('aria-label', `${title} — actions principales`);
  target.innerHTML = html;
  const prefix = workspace ? 'qz-v2-header' : 'center-header';
  const actionsEl = target.querySelector(`.${prefix}__actions`);
  if (!workspace && tab) for (const button of actionsEl.querySelectorAll('button')) button.classList.add('flush-content');
  if (!workspace && !tab) scheduleFit(target);
  return {
    titleEl: target.querySelector(`.${prefix}__title, .${prefix}__titles--rich`),
    actionsEl,
    controlsEl: target.querySelector(`.${prefix}__controls`),
    backEl: target.querySelector('[data-qz-v2-back]'),
  };
}

export function clearCenterHeader(target = defaultHeader()) {
  if (!target) return;
  resetCenterHeaderClasses(target);
  target.innerHTML = '';
  target.classList.add('is-empty');
}
