// Workspace headers: an identity block (back button, context line, heading with its leading
// element, title and description), the command group and the controls. Markup as text; the
// binding routes command and back clicks; the presentation functions give existing elements
// the header's (or the detail panel's) classes, undone by `destroy`.
import { esc } from '../guards.js';
import { bindOnce } from '../bind.js';
import { workspaceCommandsHtml } from './workspaceCommands.js';
import { checkHeaderDensity, checkTitleLevel, headerBackHtml } from './headerParts.js';

const densityClass = (density) => (density === 'page' ? '' : ` qz-v2-header--${density}`);

function checkHeader(header) {
  const { commands, actionsHtml, density = 'page', titleLevel = 1 } = header;
  if (commands !== undefined && commands !== null && actionsHtml !== undefined && actionsHtml !== null) {
    throw new TypeError('Choisir commands ou actionsHtml, pas les deux');
  }
  checkHeaderDensity(density);
  checkTitleLevel(titleLevel);
}

/**
 * @typedef {object} WorkspaceHeaderOptions
 * @property {string} [id] the header's id; the title's is ID + "-title"
 * @property {string} [context] a line above the heading
 * @property {string} [title='']
 * @property {string} [titleHtml] markup built by the kit, instead of title and description
 * @property {string} [description]
 * @property {1|2} [titleLevel=1]
 * @property {import('./headerParts.js').HeaderBack} [back]
 * @property {import('./workspaceCommands.js').WorkspaceCommand[]} [commands] not with actionsHtml
 * @property {string} [actionsHtml] markup instead of the command group
 * @property {string} [controlsHtml]
 * @property {string} [leadingHtml] before the titles
 * @property {boolean} [actionsRequired=false] writes the command group even when empty
 * @property {'page'|'section'|'context'} [density='page']
 */
/** @param {WorkspaceHeaderOptions} [header] */
export function workspaceHeaderPartsHtml(header = {}) {
  checkHeader(header);
  const { id, context, title = '', titleHtml, description, titleLevel = 1, back, commands, actionsHtml, controlsHtml, leadingHtml, actionsRequired = false, density = 'page' } = header;
  const h = `h${titleLevel}`;
  const titleId = id ? ` id="${esc(`${id}-title`)}"` : '';
  const titles = titleHtml !== undefined && titleHtml !== null
    ? `<div class="qz-v2-header__titles qz-v2-header__titles--rich">${titleHtml}</div>`
    : `<div class="qz-v2-header__titles"><${h} class="qz-v2-header__title"${titleId} tabindex="-1">${esc(title)}</${h}>`
      + `${description ? `<p class="qz-v2-header__description">${esc(description)}</p>` : ''}</div>`;
  const leading = leadingHtml ? `<span class="qz-v2-header__leading">${leadingHtml}</span>` : '';
  const identity = '<div class="qz-v2-header__identity">'
    + headerBackHtml(back, 'qz-v2-header__back')
    + `${context ? `<p class="qz-v2-header__context">${esc(context)}</p>` : ''}`
    + `<div class="qz-v2-header__heading">${leading}${titles}</div></div>`;
  const actions = actionsHtml || workspaceCommandsHtml(commands ?? [], 'Actions principales', { density, keepEmpty: actionsRequired });
  const actionsPart = actions ? `<div class="qz-v2-header__actions">${actions}</div>` : '';
  const controls = controlsHtml ? `<div class="qz-v2-header__controls">${controlsHtml}</div>` : '';
  return identity + actionsPart + controls;
}

/** @param {WorkspaceHeaderOptions} [header] */
export function workspaceHeaderHtml(header = {}) {
  const parts = workspaceHeaderPartsHtml(header);
  const { id, density = 'page' } = header;
  return `<header class="qz-v2-header${densityClass(density)}"${id ? ` id="${esc(id)}"` : ''}>${parts}</header>`;
}

/**
 * @typedef {object} BindWorkspaceHeaderOptions
 * @property {(commandId: string, event: Event) => unknown} [onCommand] a click on a command that is neither disabled nor aria-disabled
 * @property {(event: Event) => unknown} [onBack] a click on the back button
 * @property {(error: unknown) => void} [onError] as bindOnce reads it
 */
// A click on a command that is neither disabled nor aria-disabled calls onCommand(id, event);
// a click on the back button calls onBack(event).
/**
 * @param {HTMLElement} host
 * @param {BindWorkspaceHeaderOptions} [options]
 */
export function bindWorkspaceHeader(host, { onCommand, onBack, onError } = {}) {
  return bindOnce(host, 'workspace-header', ({ on }) => {
    on(host, 'click', (event) => {
      const command = event.target.closest?.('[data-qz-v2-command]');
      if (command && host.contains(command)) {
        if (command.disabled || command.getAttribute('aria-disabled') === 'true') return undefined;
        return onCommand?.(command.dataset.qzV2Command, event);
      }
      const back = event.target.closest?.('[data-qz-v2-back]');
      if (back && host.contains(back) && !back.disabled) return onBack?.(event);
      return undefined;
    });
  }, { onError });
}

function checkHosts(container, hosts, message) {
  const isElement = (el) => Boolean(el) && typeof el === 'object' && el.nodeType === 1;
  if (!isElement(container)) throw new TypeError(message);
  if (hosts.some((el) => !isElement(el) || el === container || !container.contains(el)) || new Set(hosts).size !== hosts.length) {
    throw new TypeError(message);
  }
}

// Gives each [element, classes, attributes] its classes and attributes; the returned function
// restores what was there before.
function applyChanges(entries) {
  const undo = [];
  for (const [el, classes, attributes = {}] of entries) {
    const hadClass = el.hasAttribute('class');
    for (const name of classes) {
      if (el.classList.contains(name)) continue;
      el.classList.add(name);
      undo.push(() => {
        el.classList.remove(name);
        if (!hadClass && !el.classList.length) el.removeAttribute('class');
      });
    }
    for (const [name, value] of Object.entries(attributes)) {
      const before = el.getAttribute(name);
      el.setAttribute(name, value);
      undo.push(() => (before === null ? el.removeAttribute(name) : el.setAttribute(name, before)));
    }
  }
  return () => { for (const step of undo.reverse()) step(); };
}

const present = (nodes) => nodes.filter(([el]) => el !== undefined && el !== null);
const HEADER_HOSTS = 'Des hosts d’en-tête contenus dans une racine distincte sont requis';
const DETAIL_HOSTS = 'Des hosts de détail distincts, contenus dans la racine, sont requis';

/**
 * @typedef {object} WorkspaceHeaderPresentationOptions
 * Every host lies inside the container, and no two are the same.
 * @property {Element} titleHost required; made a heading of titleLevel unless it is an h1…h6
 * @property {Element} [subtitleHost]
 * @property {Element} [identityHost]
 * @property {Element} [headingHost]
 * @property {Element} [titlesHost]
 * @property {Element} [leadingHost]
 * @property {Element|Element[]} [actionsHosts=[]]
 * @property {Element} [backHost]
 * @property {'page'|'section'|'context'} [density='page']
 * @property {1|2} [titleLevel=2]
 */
/**
 * @param {HTMLElement} container the element that takes the header's classes
 * @param {WorkspaceHeaderPresentationOptions} options
 */
export function applyWorkspaceHeaderPresentation(container, { titleHost, subtitleHost, identityHost, headingHost, titlesHost, leadingHost, actionsHosts = [], backHost, density = 'page', titleLevel = 2 } = {}) {
  checkHeaderDensity(density);
  checkTitleLevel(titleLevel);
  const heading = /^H[1-6]$/.test(titleHost?.tagName ?? '') ? {} : { role: 'heading', 'aria-level': String(titleLevel) };
  const hosts = [
    [titleHost ?? false, ['qz-v2-header__title'], heading],
    ...present([
      [subtitleHost, ['qz-v2-header__description']],
      [identityHost, ['qz-v2-header__identity']],
      [headingHost, ['qz-v2-header__heading']],
      [titlesHost, ['qz-v2-header__titles']],
      [leadingHost, ['qz-v2-header__leading']],
      [backHost, ['qz-v2-header__back']],
      ...(Array.isArray(actionsHosts) ? actionsHosts : [actionsHosts]).map((el) => [el, ['qz-v2-header__actions']]),
    ]),
  ];
  checkHosts(container, hosts.map(([el]) => el), HEADER_HOSTS);
  const own = ['qz-v2-header', ...(density === 'page' ? [] : [`qz-v2-header--${density}`])];
  return bindOnce(container, 'workspace-header-presentation', () => applyChanges([[container, own], ...hosts]));
}

/**
 * @typedef {object} WorkspaceDetailPresentationOptions
 * Every host lies inside the container, and no two are the same.
 * @property {Element} headerHost required
 * @property {Element} bodyHost required
 * @property {Element} [footerHost]
 * @property {string|Element} [labelledBy] the id (or the element whose id) names the panel
 */
/**
 * @param {HTMLElement} container the element that takes the detail panel's classes
 * @param {WorkspaceDetailPresentationOptions} options
 */
export function applyWorkspaceDetailPresentation(container, { headerHost, bodyHost, footerHost, labelledBy } = {}) {
  const hosts = [
    [headerHost ?? false, ['qz-v2-detail__header']],
    [bodyHost ?? false, ['qz-v2-detail__body']],
    ...present([[footerHost, ['qz-v2-detail__footer']]]),
  ];
  checkHosts(container, hosts.map(([el]) => el), DETAIL_HOSTS);
  const labelId = typeof labelledBy === 'string' ? labelledBy : labelledBy?.id;
  const attributes = { ...(labelId ? { 'aria-labelledby': labelId } : {}), ...(container.hasAttribute('tabindex') ? {} : { tabindex: '-1' }) };
  return bindOnce(container, 'workspace-detail-presentation', () => applyChanges([[container, ['qz-v2-detail'], attributes], ...hosts]));
}
