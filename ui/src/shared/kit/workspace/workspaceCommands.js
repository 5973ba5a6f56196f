// Command groups of workspace headers and filter bars: flat blocks with icon, label and
// caption; at most one primary command per group. A disabled command that has a tooltip
// stays focusable (aria-disabled) so that its tooltip can say why it is unavailable.
import { assertUniqueIds, esc } from '../guards.js';
import { renderIcon } from '../icons.js';
import { tooltipAttributes } from '../blocks.js';
import { checkHeaderDensity } from './headerParts.js';

/**
 * @typedef {object} WorkspaceCommand
 * @property {string|number} id required, unique in its group; handed to onCommand
 * @property {string} [label='']
 * @property {string} [iconName]
 * @property {string} [iconHtml] wins over iconName
 * @property {string} [caption] a second line under the label
 * @property {boolean} [primary=false] at most one a group
 * @property {boolean} [disabled=false] with a tooltip it stays focusable (aria-disabled) so the tooltip can say why
 * @property {boolean} [busy=false] disabled and marked aria-busy
 * @property {string} [tooltip]
 * @property {string} [title]
 */
/** @param {WorkspaceCommand} command */
export function workspaceCommandHtml(command) {
  const { id, label = '', iconName, iconHtml, caption, primary = false, disabled = false, busy = false, tooltip, title } = command;
  const icon = iconHtml ?? (iconName ? renderIcon(iconName) : '');
  const explained = disabled && !busy && tooltip;
  const state = busy || (disabled && !tooltip) ? ' disabled' : explained ? ' aria-disabled="true"' : '';
  const cls = `qz-v2-command${primary ? ' qz-v2-command--primary' : ''}${busy ? ' is-busy' : ''}`;
  return `<button type="button" class="${cls}" data-qz-v2-command="${esc(id)}"${state}${busy ? ' aria-busy="true"' : ''}`
    + `${title ? ` title="${esc(title)}"` : ''}${tooltipAttributes(tooltip)}>`
    + `${icon ? `<span class="qz-v2-command__icon" aria-hidden="true">${icon}</span>` : ''}`
    + `<span class="qz-v2-command__text"><span class="qz-v2-command__label">${esc(label)}</span>`
    + `${caption ? `<span class="qz-v2-command__caption">${esc(caption)}</span>` : ''}</span></button>`;
}

/**
 * @typedef {object} WorkspaceCommandsHtmlOptions
 * @property {'page'|'section'|'context'} [density='page']
 * @property {boolean} [keepEmpty=false] an empty group instead of no markup
 */
// keepEmpty: an empty group instead of no markup (a header whose actions are required).
/**
 * @param {WorkspaceCommand[]} [commands=[]]
 * @param {string} [label='Actions principales'] the group's aria-label
 * @param {WorkspaceCommandsHtmlOptions} [options]
 */
export function workspaceCommandsHtml(commands = [], label = 'Actions principales', { density = 'page', keepEmpty = false } = {}) {
  checkHeaderDensity(density);
  if (!Array.isArray(commands) || (!commands.length && !keepEmpty)) return '';
  assertUniqueIds(commands.map((c) => c?.id));
  if (commands.filter((c) => c.primary).length > 1) throw new TypeError('Une seule commande principale par groupe');
  const cls = `qz-v2-commands${density === 'page' ? '' : ` qz-v2-commands--${density}`}`;
  return `<div class="${cls}" role="group" aria-label="${esc(label)}">${commands.map(workspaceCommandHtml).join('')}</div>`;
}
